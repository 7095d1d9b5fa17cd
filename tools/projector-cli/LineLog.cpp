/*
 * Writes the traffic of one port to a text file, two lines a block, and notes between them. Open
 * has to succeed first: while out_ is empty, Block and Note do nothing. All text, the header
 * included, passes through Write, which flushes it at once and keeps the first failure in
 * writeError_, so that a run can go on and the loss be told later.
 */
#include "tools/projector-cli/LineLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>

#include "protocol/HexText.h"
#include "tools/projector-cli/Files.h"
#include "tools/projector-cli/Text.h"

namespace cli {

namespace {

// Opens path for writing as a new or emptied regular file, its missing
// folders made.
std::FILE* OpenRegular(const std::string& path, std::string& error) {
    if (!MakeFoldersFor(path, error)) return nullptr;
    struct stat st {};
    // A path that does not exist fails stat and goes on to be made; a device or FIFO is turned
    // away before an open could have an effect on it.
    if (::stat(path.c_str(), &st) == 0) {
        if (const char* kind = NotRegularKind(st)) {
            error = NotRegular(kind);
            return nullptr;
        }
    }
#ifdef _WIN32
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) error = std::strerror(errno);
    return file;
#else
    // Checked again on what was opened, in case the path changed meanwhile;
    // the open itself never waits and never takes a terminal as ours.
    int fd;
    do {
        // O_TRUNC is left out on purpose of order: the file is emptied below, once it is known to
        // be regular.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    const char* kind = nullptr;
    // If kind is still null here, fstat or ftruncate failed and errno has the reason.
    if (::fstat(fd, &st) != 0 || (kind = NotRegularKind(st)) || ::ftruncate(fd, 0) != 0) {
        error = kind ? NotRegular(kind) : std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        error = std::strerror(errno);
        ::close(fd);
    }
    return file;
#endif
}

}  // namespace

bool LineLog::Open(const std::string& path, const std::string& port, const std::string& settings,
                   const std::string& version, std::string& error) {
    out_.reset(OpenRegular(path, error));
    if (!out_) return false;
    const std::time_t now = std::time(nullptr);
    char when[32] = "";
    // Ports' logs are opened on their threads at once: the reentrant form.
    std::tm utc{};
#ifdef _WIN32
    const bool known = gmtime_s(&utc, &now) == 0;
#else
    const bool known = gmtime_r(&now, &utc) != nullptr;
#endif
    if (known) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    Write("# projector-cli " + version + ", port " + port + ", " + settings + "\n# started " +
          when + "; times in ms since then; >> sent, << received\n");
    // The header is already flushed, so a full disk is found here and the log counts as not open.
    if (!writeError_.empty()) {
        error = writeError_;
        out_.reset();
        return false;
    }
    return true;
}

void LineLog::Write(std::string_view text) {
    // Cleared so that an old value is not reported as the reason for a failure that sets none.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out_.get()) == text.size();
    if ((std::fflush(out_.get()) != 0 || !written) && writeError_.empty())
        writeError_ = errno ? std::strerror(errno) : "a write failed";
}

// Whole milliseconds, rounded down and padded to seven places: 1234.9 ms gives "[   1234 ms]".
std::string LineLog::Stamp(Clock::time_point at) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
    char text[32];
    std::snprintf(text, sizeof text, "[%7lld ms]", static_cast<long long>(ms));
    return text;
}

// Both lines share one stamp and go out in one Write, which keeps the pair together.
void LineLog::Block(Clock::time_point at, const char* direction, std::string_view bytes) {
    if (!out_) return;
    const std::string stamp = Stamp(at);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    Write(stamp + ' ' + direction + ' ' + protocol::HexLine(data, bytes.size()) + '\n' + stamp +
          ' ' + direction + " \"" + EscapedText(bytes) + "\"\n");
}

void LineLog::Note(Clock::time_point at, std::string_view text) {
    if (!out_) return;
    Write(Stamp(at) + " # " + std::string(text) + '\n');
}

}  // namespace cli
