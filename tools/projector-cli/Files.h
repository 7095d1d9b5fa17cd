// The files projector-cli is given: which file a path leads to, whether two
// arguments are one file, whether a file can be written, its missing folders,
// and the plan's text. Nothing here creates or empties a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/projector-cli/Options.h"

struct stat;

namespace cli {

// What a path that is not a regular file is ("a directory", "a FIFO", "a
// socket", "a device"), for messages; null for a regular file.
const char* NotRegularKind(const struct stat& st);
// "it is KIND, not a regular file".
std::string NotRegular(const char* kind);

// Which file a path leads to: its volume and index (device and inode), seen
// through symbolic and hard links; for a path with no file yet, the nearest
// folder that exists and the file's path below it (its missing folders
// included).
struct FileKey {
    unsigned long long volume = 0;
    unsigned long long index = 0;
    std::string name;  // empty for a file that exists
    bool operator==(const FileKey&) const = default;
};

// Nothing when the path cannot be looked at (the open then says why).
std::optional<FileKey> KeyOfPath(const std::string& path);
// Standard output (1) or error (2); nothing when it is no file on disk.
std::optional<FileKey> KeyOfStream(int stream);

// "{port}" in a --log or --trace name stands for each PORT's name, so that
// several ports each get a log and a trace of their own.
inline constexpr std::string_view kPortPattern = "{port}";

// The file of port under a --log or --trace name: every "{port}" in pattern
// replaced by the port's name made fit for a file name (letters, digits,
// ".", "_" and "-" kept, any other byte "_", leading "_" and "." dropped).
std::string PortFileOf(const std::string& pattern, const std::string& port);

// The usage error when an output file (a port's log or trace, the JUnit or
// JSON report) is the plan, another output, or the file of standard output
// or error, or when several ports share a log or a trace file; empty when
// none does.
std::string CheckFileArguments(const Options& options);

// The file path leads to through symbolic links, there or not yet: path
// itself when it is no link, else the end of its chain of links (a relative
// target taken from the link's folder). Empty when the chain cannot be
// followed (a loop, say); error then says why.
std::string LinkTarget(const std::string& path, std::string& error);

// Makes the missing folders of the file path leads to (through a link to a
// file not there yet, its target's), as test runners do for their reports.
// On failure error says which folder and why.
bool MakeFoldersFor(const std::string& path, std::string& error);

// Why path could not become a new or emptied regular file for writing;
// empty when it could, its missing folders made first. Only looks: nothing
// is created or emptied.
std::string WriteProblem(const std::string& path);

// Why a report could not replace path: WriteProblem's reasons, and its
// directory must take a new file (the report is written beside it, then
// renamed over it). Only looks.
std::string ReplaceProblem(const std::string& path);

// A plan is a few lines; more than this is not a plan and would only fill
// the memory.
inline constexpr std::size_t kMaxPlanBytes = 4u << 20;

// Reads the plan from a regular file or a pipe (--plan <(make-plan)), up to
// kMaxPlanBytes. A terminal, device, socket or directory is refused without
// waiting, and so is a FIFO that no program writes to. On failure error says
// why.
bool ReadPlanFile(const std::string& path, std::string& text, std::string& error);

// Writes text to a new file beside path, flushes it to the disk and renames
// it over path, so that path holds its old contents or the new ones, never
// a part. A path that is a symbolic link gets the file it leads to
// replaced, or made when it is not there yet; the link stays. Missing
// folders are made. On failure nothing is left behind but the folders made,
// and error says why.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace cli
