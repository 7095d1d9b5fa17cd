/*
 * Tells which files the given paths lead to, whether they clash and whether they can be written,
 * and reads the plan and writes whole files. The checks return the problem as text, empty when
 * there is none, and change nothing on disk; the calls that act return false and put the reason in
 * error. Both sides follow symbolic links first and then work on the folder of the file reached,
 * so a check looks where the later write will go. No state is kept between calls, so a check tells
 * only how things stood when it ran.
 */
#include "tools/projector-cli/Files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/projector-cli/Files_os.h"
#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/PortList.h"

namespace cli {

using os::SplitPath;

namespace {

// stat follows links, so a link to a folder counts as one; a path that cannot be looked at counts
// as none.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes folder and the missing folders above it.
bool MakeFolders(const std::string& folder, std::string& error) {
    if (IsFolder(folder)) return true;
    const std::string parent = SplitPath(folder).first;
    // The folders above come first, so creation runs from the top down. A path that is its own
    // parent, such as "/" or ".", ends the recursion.
    if (parent != folder && !MakeFolders(parent, error)) return false;
    // Another port's run may have made it meanwhile.
    if (os::MakeFolder(folder) != 0 && !(errno == EEXIST && IsFolder(folder))) {
        error = "cannot make the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Why the missing folders of folder could not be made; empty when they
// could. Only looks: up to the nearest folder that exists, which must take
// new entries.
std::string FolderProblem(const std::string& folder) {
    std::string at = folder;
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) ? os::FolderAccessProblem(at) : std::strerror(ENOTDIR);
        // Only a missing name lets the walk go on up; another error, such as a file standing where
        // a folder is needed, would stop the creation too.
        if (errno != ENOENT) return std::strerror(errno);
        const std::string parent = SplitPath(at).first;
        if (parent == at) return std::strerror(ENOENT);
        at = parent;
    }
}

}  // namespace

// With only a there, "a/x/../b" climbs over b, ".." and x, giving folder "a" and rest "b". On
// false, folder holds the place where the walk stopped and rest is left as it was.
bool NearestFolder(const std::string& path, std::string& folder, std::string& rest) {
    std::vector<std::string> below;
    folder = path;
    for (;;) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) break;
        if (errno != ENOENT) return false;
        auto [parent, name] = SplitPath(folder);
        if (parent == folder) return false;
        below.push_back(std::move(name));
        folder = parent;
    }
    std::vector<std::string> parts;
    // The names were gathered from the last one up, so they are read backwards to get path order,
    // which lets ".." cancel the name before it.
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
        if (it->empty() || *it == ".") continue;
        // With no missing name before it to cancel, a ".." is kept as part of rest.
        if (*it == ".." && !parts.empty())
            parts.pop_back();
        else
            parts.push_back(*it);
    }
    rest.clear();
    for (const std::string& part : parts) rest += (rest.empty() ? "" : "/") + part;
    return true;
}

// Port "/dev/ttyUSB0" under "log-{port}.txt" gives "log-dev_ttyUSB0.txt". Different ports can end
// up with one name, as "a/b" and "a_b" do; CheckFileArguments finds that by comparing the files'
// keys.
std::string PortFileOf(const std::string& pattern, const std::string& port) {
    std::string name;
    for (const char c : port) {
        // isalnum is undefined for a negative char, hence the cast; the limit keeps out bytes that
        // some locales count as letters.
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) != 0 &&
                          static_cast<unsigned char>(c) < 0x80;
        if (name.empty() && !kept && c != '-') continue;
        name += kept || c == '.' || c == '-' ? c : '_';
    }
    // A port such as "///" leaves nothing to keep.
    if (name.empty()) name = "port";
    std::string file;
    std::size_t from = 0;
    for (std::size_t at; (at = pattern.find(kPortPattern, from)) != std::string::npos;
         from = at + kPortPattern.size())
        file += pattern.substr(from, at - from) + name;
    return file + pattern.substr(from);
}

std::string CheckFileArguments(const Options& options) {
    struct Named {
        std::string what;  // as the message names it
        std::optional<FileKey> key;
    };
    // An empty path means the option was not given; without a key it matches nothing.
    const auto key = [](const std::string& path) {
        return path.empty() ? std::nullopt : KeyOfPath(path);
    };
    const Named inputs[] = {{"the plan", key(options.planFile)},
                            {"the file of standard output", KeyOfStream(1)},
                            {"the file of standard error", KeyOfStream(2)}};
    struct Output {
        std::string option;  // "--log", ...
        std::string path;
        std::string port;  // a log's or a trace's port
        std::optional<FileKey> key;
    };
    std::vector<Output> outputs;
    for (const auto& [option, pattern] :
         {std::pair{"--log", &options.logFile}, {"--trace", &options.traceFile}}) {
        if (pattern->empty()) continue;
        if (options.ports.size() > 1 && pattern->find(kPortPattern) == std::string::npos)
            return std::string(option) + " with several PORTs needs \"{port}\" in its name";
        for (const std::string& port : options.ports) {
            const std::string path = PortFileOf(*pattern, port);
            outputs.push_back({option, path, port, key(path)});
        }
    }
    for (const auto& [option, path] :
         {std::pair{"--junit", &options.junitFile}, {"--json", &options.jsonFile}})
        if (!path->empty()) outputs.push_back({option, *path, "", key(*path)});
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& output = outputs[i];
        if (!output.key) continue;
        // Comparing only with earlier outputs takes each pair once, and the message names the
        // options in the order they were gathered.
        for (std::size_t j = 0; j < i; ++j) {
            const Output& other = outputs[j];
            if (!other.key || *other.key != *output.key) continue;
            // Two outputs of one option can only be two ports' logs or traces, since --junit and
            // --json add at most one each.
            if (other.option == output.option)
                return output.option + " names the same file " + output.path + " for PORT " +
                       PrintableName(other.port, 60) + " and PORT " +
                       PrintableName(output.port, 60);
            return other.option + " and " + output.option + " name the same file " + other.path;
        }
        for (const Named& input : inputs)
            if (input.key && *input.key == *output.key)
                return output.option + " " + output.path + " is " + input.what;
    }
    return "";
}

// The system headers need not define the FIFO and socket tests, so those are conditional; whatever
// no test matched is called a device.
const char* NotRegularKind(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
#ifdef S_ISFIFO
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
#endif
#ifdef S_ISSOCK
    if (S_ISSOCK(st.st_mode)) return "a socket";
#endif
    return "a device";
}

std::string NotRegular(const char* kind) {
    return std::string("it is ") + kind + ", not a regular file";
}

bool MakeFoldersFor(const std::string& path, std::string& error) {
    error.clear();
    const std::string file = LinkTarget(path, error);
    if (file.empty()) return false;
    return MakeFolders(SplitPath(file).first, error);
}

std::string WriteProblem(const std::string& path) {
    std::string linkError;
    const std::string file = LinkTarget(path, linkError);
    if (file.empty()) return linkError;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        if (const char* kind = NotRegularKind(st)) return NotRegular(kind);
        return os::OpenForWritingProblem(path);
    }
    // ENOENT means the file is still to be made, so the question passes to its folder.
    if (errno != ENOENT) return std::strerror(errno);
    // Missing folders are made with the file.
    return FolderProblem(SplitPath(file).first);
}

std::string ReplaceProblem(const std::string& path) {
    if (std::string problem = WriteProblem(path); !problem.empty()) return problem;
    std::string linkError;
    const std::string dir = SplitPath(LinkTarget(path, linkError)).first;
    // A missing folder was already judged by WriteProblem, through the nearest one that exists.
    if (!IsFolder(dir)) return "";
    if (const std::string problem = os::FolderAccessProblem(dir); !problem.empty())
        return "its directory takes no new file: " + problem;
    return "";
}

// An empty regular file is read as an empty plan, while an empty FIFO is an error. On failure text
// may hold the part read so far.
bool ReadPlanFile(const std::string& path, std::string& text, std::string& error) {
    text.clear();
    error.clear();
    bool fifo = false;
    const int fd = os::OpenPlan(path, fifo, error);
    if (fd < 0) return false;
    char chunk[65536];
    for (;;) {
        const long n = os::ReadSome(fd, chunk, sizeof chunk);
        if (n < 0) {
            error = std::string("a read failed: ") + std::strerror(errno);
            break;
        }
        if (n == 0) {
            if (fifo && text.empty()) error = "it is a FIFO that nothing was written to";
            break;
        }
        // Tested before the append, so text never grows past the limit; a plan of exactly
        // kMaxPlanBytes is accepted.
        if (text.size() + static_cast<std::size_t>(n) > kMaxPlanBytes) {
            error = "it is larger than " + std::to_string(kMaxPlanBytes >> 20) + " MiB";
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    os::CloseFile(fd);
    return error.empty();
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    // Through a link the file it leads to is replaced (and made, with its
    // missing folders, when it is not there yet); the link is kept.
    const std::string target = LinkTarget(path, error);
    if (target.empty() || !MakeFoldersFor(target, error)) return false;
    // dir keeps its separator, so dir + name is target again: "out/r.xml" splits into "out/" and
    // "r.xml", and the first temporary name is "out/.r.xml.PID-0.tmp".
    const auto slash = target.find_last_of(os::PathSeparators());
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

    // A name of our own beside the target: the rename then stays on its volume.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "." + name + "." + std::to_string(os::ProcessId()) + "-" +
               std::to_string(attempt) + ".tmp";
        fd = os::CreateNewFile(temp);
        // Only a name already taken is worth another number; other errors would come back each
        // time.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The code is passed in because remove may change errno. Call this only once fd is closed, as
    // Windows may refuse to remove an open file.
    const auto fail = [&](int code) {
        error = std::strerror(code);
        std::remove(temp.c_str());
        return false;
    };
    for (std::size_t done = 0; done < text.size();) {
        const long n = os::WriteSome(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            // A write that takes nothing is reported as a full disk, since it sets no errno and
            // repeating it could loop forever. The code is saved before the close can change it.
            const int code = n < 0 ? errno : ENOSPC;
            os::CloseFile(fd);
            return fail(code);
        }
        done += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the
    // target's name on an incomplete file.
    if (const int code = os::FlushAndClose(fd); code != 0) return fail(code);
    if (const int code = os::RenameOver(temp, target, dir); code != 0) return fail(code);
    return true;
}

}  // namespace cli
