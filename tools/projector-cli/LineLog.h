// The --log file: every block sent and received, each as a hex line and a
// text line, stamped with the milliseconds since the program started and its
// direction (">>" sent, "<<" received). Notes start with "#".
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

namespace cli {

class LineLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit LineLog(Clock::time_point start) : start_(start) {}

    // Opens (truncates) the file and writes the header naming the port.
    bool Open(const std::string& path, const std::string& port, const std::string& version);
    bool IsOpen() const { return out_.is_open(); }

    void Sent(Clock::time_point at, std::string_view bytes) { Block(at, ">>", bytes); }
    void Received(Clock::time_point at, std::string_view bytes) { Block(at, "<<", bytes); }
    void Note(Clock::time_point at, std::string_view text);

private:
    void Block(Clock::time_point at, const char* direction, std::string_view bytes);
    std::string Stamp(Clock::time_point at) const;

    Clock::time_point start_;
    std::ofstream out_;
};

}  // namespace cli
