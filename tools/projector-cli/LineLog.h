// The --log file: every block sent and received, each as a hex line and a
// text line, stamped with the milliseconds since the program started and its
// direction (">>" sent, "<<" received). Notes start with "#".
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace cli {

class LineLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit LineLog(Clock::time_point start) : start_(start) {}

    // Creates or empties the file and writes the header naming the port and
    // its line settings as the line reports them. Only
    // a regular file is taken: a FIFO, socket, device or directory is refused
    // without waiting (a FIFO would block until a reader came, and the port
    // itself would take the log as input). On failure error says why.
    bool Open(const std::string& path, const std::string& port, const std::string& settings,
              const std::string& version, std::string& error);
    bool IsOpen() const { return out_ != nullptr; }
    // Why a write failed since the open (the disk full, say); empty when
    // every line was written.
    const std::string& WriteError() const { return writeError_; }

    void Sent(Clock::time_point at, std::string_view bytes) { Block(at, ">>", bytes); }
    void Received(Clock::time_point at, std::string_view bytes) { Block(at, "<<", bytes); }
    void Note(Clock::time_point at, std::string_view text);

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    void Block(Clock::time_point at, const char* direction, std::string_view bytes);
    void Write(std::string_view text);
    std::string Stamp(Clock::time_point at) const;

    Clock::time_point start_;
    std::unique_ptr<std::FILE, Closer> out_;
    std::string writeError_;
};

}  // namespace cli
