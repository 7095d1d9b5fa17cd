// What the file code asks of the system, one file per system
// (Files_posix.cpp, Files_win32.cpp, chosen by the build); Files.cpp holds
// what is the same on both. File descriptors are the C runtime's.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>

namespace cli::os {

// The characters that end a folder's name in a path.
const char* PathSeparators();

// The directory a path names its file in, and the file's name there; "."
// when it names none. A root keeps its separator: "/" and, on Windows, "\"
// and "C:\" ("C:" alone is the current folder of drive C).
std::pair<std::string, std::string> SplitPath(const std::string& path);

// Makes one folder; 0, or -1 with errno set.
int MakeFolder(const std::string& path);

// Why a folder that exists takes no new entries; empty when it does (on
// Windows the open that makes the file says).
std::string FolderAccessProblem(const std::string& folder);

// Why the regular file path names could not be opened for writing; empty
// when it could. It is not emptied.
std::string OpenForWritingProblem(const std::string& path);

// Opens a plan for reading: a regular file, or (on POSIX) a pipe; fifo says
// which. -1 when it cannot serve, error then says why.
int OpenPlan(const std::string& path, bool& fifo, std::string& error);
// Reads what is there, waiting for a pipe's writer; -1 with errno set.
long ReadSome(int fd, char* data, std::size_t size);

// Makes path as a new file for writing, never through a link; -1 with errno
// set (EEXIST when it is there).
int CreateNewFile(const std::string& path);
// Writes some of data; -1 with errno set.
long WriteSome(int fd, const char* data, std::size_t size);
// Flushes fd to the disk and closes it; 0 or the errno of what failed.
int FlushAndClose(int fd);
void CloseFile(int fd);
// Renames from over to (in folder dir, "" for the current one) so that the
// rename itself reaches the disk; 0 or an errno.
int RenameOver(const std::string& from, const std::string& to, const std::string& dir);

int ProcessId();

// The calendar time of t in UTC; false when it has none.
bool UtcTime(std::time_t t, std::tm& utc);

}  // namespace cli::os

namespace cli {

// The nearest folder of path that exists (path itself when it does), and
// the rest of path below it, "." and ".." taken out ("a/../b" is "b" once a
// is made). False when the walk up meets anything but a missing name.
// The same on both systems (Files.cpp).
bool NearestFolder(const std::string& path, std::string& folder, std::string& rest);

}  // namespace cli
