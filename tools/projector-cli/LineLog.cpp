#include "tools/projector-cli/LineLog.h"

#include <cstdio>
#include <ctime>

#include "protocol/HexText.h"
#include "tools/projector-cli/Text.h"

namespace cli {

bool LineLog::Open(const std::string& path, const std::string& port, const std::string& version) {
    out_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out_) return false;
    const std::time_t now = std::time(nullptr);
    char when[32] = "";
    if (const std::tm* utc = std::gmtime(&now))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", utc);
    out_ << "# projector-cli " << version << ", port " << port
         << ", 115200 baud, 8 data bits, 1 stop bit\n"
         << "# started " << when << "; times in ms since then; >> sent, << received\n";
    out_.flush();
    return static_cast<bool>(out_);
}

std::string LineLog::Stamp(Clock::time_point at) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
    char text[32];
    std::snprintf(text, sizeof text, "[%7lld ms]", static_cast<long long>(ms));
    return text;
}

void LineLog::Block(Clock::time_point at, const char* direction, std::string_view bytes) {
    if (!out_.is_open()) return;
    const std::string stamp = Stamp(at);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    out_ << stamp << ' ' << direction << ' ' << protocol::HexLine(data, bytes.size()) << '\n'
         << stamp << ' ' << direction << " \"" << EscapedText(bytes) << "\"\n";
    out_.flush();
}

void LineLog::Note(Clock::time_point at, std::string_view text) {
    if (!out_.is_open()) return;
    out_ << Stamp(at) << " # " << text << '\n';
    out_.flush();
}

}  // namespace cli
