// projector-cli: sends projector commands over TComm32 and prints the replies
// as the console shows them (a hex line and a trimmed text line per block).
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "comm/Comm32.h"
#include "protocol/HexText.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr int kExitPortError = 1;
constexpr int kExitUsage = 2;
constexpr unsigned kDefaultWaitMs = 1000;
// However busy the line, a command's replies are awaited at most this long.
constexpr unsigned kMaxWaitPerCommandMs = 30000;
// Right after the open the transmit thread may not have its queue yet.
constexpr unsigned kSendRetryMs = 2000;

const char kUsage[] =
    "Usage: projector-cli [--hex] [--trace FILE] [--wait MS] PORT COMMAND...\n"
    "\n"
    "Opens PORT (COMn, \\\\.\\COMn or an absolute device path) at 115200 baud, 8 data\n"
    "bits, one stop bit, and sends each COMMAND in turn, framed by CR as the console's\n"
    "command box does: CR, the command's bytes, CR. After each command it waits for\n"
    "the reply and prints every received block as two lines: the bytes in hex (two\n"
    "upper-case digits and a blank per byte), then the text up to the first 0 byte\n"
    "with leading and trailing control characters and blanks removed.\n"
    "\n"
    "Options:\n"
    "  --hex         each COMMAND is a hex text as the console's buttons send it,\n"
    "                e.g. \"0D 2A 70 6F 77 3D 6F 6E 23 0D\": one byte per blank-separated\n"
    "                token (its low 8 bits; an optional trailing H is allowed; a token\n"
    "                that is not a hex number gives 0); no CR is added\n"
    "  --trace FILE  write the serial link's trace log to FILE\n"
    "  --wait MS     after each command, wait until no block has arrived for MS\n"
    "                milliseconds (default 1000; at most 30 s per command)\n"
    "  --help        show this text\n"
    "\n"
    "Exit status: 0 done, 1 the port could not be opened or the link failed,\n"
    "2 bad arguments.\n";

struct Options {
    bool Hex = false;
    std::string TraceFile;
    unsigned WaitMs = kDefaultWaitMs;
    std::string Port;
    std::vector<std::string> Commands;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "projector-cli: %s\nTry 'projector-cli --help'.\n", message.c_str());
    return kExitUsage;
}

bool ParseWait(const char* text, unsigned& value) {
    if (*text == 0) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != 0 || errno != 0 || text[0] == '-' || v > 600000) return false;
    value = static_cast<unsigned>(v);
    return true;
}

// The bytes of one command: a hex text as the console's buttons send it, or
// the text framed by CR.
std::string RequestBytes(const std::string& command, bool hex) {
    return hex ? protocol::HexTextBytes(command) : protocol::FramedCommand(command);
}

// One received block as the console shows it: its hex line, then its text.
void PrintBlock(const unsigned char* data, Word length) {
    const std::string hexLine = protocol::HexLine(data, length);
    const std::string_view text = protocol::ReplyText(data, length);
    std::fwrite(hexLine.data(), 1, hexLine.size(), stdout);
    std::fputc('\n', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

// Dispatches the messages of this thread until the deadline, or until
// stop() holds after a message was handled.
template <class Stop>
void PumpUntil(Clock::time_point deadline, Stop stop) {
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (stop()) return;
        }
        const auto now = Clock::now();
        if (now >= deadline || stop()) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left) + 1, QS_ALLINPUT);
    }
}

int Run(const Options& options) {
    TComm32 comm(nullptr);
    bool hungUp = false;
    Clock::time_point lastBlock = Clock::now();
    comm.SetOnReceiveData([&](TObject*, void* buffer, Word length) {
        PrintBlock(static_cast<const unsigned char*>(buffer), length);
        lastBlock = Clock::now();
    });
    comm.SetOnRequestHangup([&](TObject*) { hungUp = true; });
    comm.SetCommPort(options.Port);
    comm.SetBaudRate(115200);
    comm.SetBits(8);
    comm.SetStopBits(1);
    if (!options.TraceFile.empty()) comm.SetCommsLogFileName(options.TraceFile);

    try {
        if (!comm.OpenPort()) {
            std::fprintf(stderr, "projector-cli: %s: the port could not be set up\n", options.Port.c_str());
            return kExitPortError;
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "projector-cli: %s: %s\n", options.Port.c_str(), e.Message().c_str());
        comm.ClosePort();  // a port left open by a failed thread step
        return kExitPortError;
    }

    int status = 0;
    for (const std::string& command : options.Commands) {
        const std::string bytes = RequestBytes(command, options.Hex);
        // Retries only while the transmit thread is still making its queue.
        const auto sendDeadline = Clock::now() + std::chrono::milliseconds(kSendRetryMs);
        bool sent = comm.SendData(bytes.data(), static_cast<Word>(bytes.size()));
        while (!sent && !hungUp && Clock::now() < sendDeadline) {
            PumpUntil(Clock::now() + std::chrono::milliseconds(2), [] { return false; });
            sent = comm.SendData(bytes.data(), static_cast<Word>(bytes.size()));
        }
        if (!sent) {
            std::fprintf(stderr, "projector-cli: %s: the command could not be sent\n", options.Port.c_str());
            status = kExitPortError;
            break;
        }

        const auto sentAt = Clock::now();
        lastBlock = sentAt;
        const auto hardDeadline = sentAt + std::chrono::milliseconds(kMaxWaitPerCommandMs);
        for (;;) {
            auto quietDeadline = lastBlock + std::chrono::milliseconds(options.WaitMs);
            if (quietDeadline > hardDeadline) quietDeadline = hardDeadline;
            const auto seen = lastBlock;
            PumpUntil(quietDeadline, [&] { return hungUp || lastBlock != seen; });
            if (hungUp || lastBlock == seen) break;
        }
        if (hungUp) break;
    }
    if (hungUp) {
        std::fprintf(stderr, "projector-cli: %s: the link failed (hang-up requested)\n", options.Port.c_str());
        status = kExitPortError;
    }

    try {
        comm.ClosePort();
    } catch (const Exception& e) {
        std::fprintf(stderr, "projector-cli: %s\n", e.Message().c_str());
        status = kExitPortError;
    }
    // Blocks that arrived while the port was closing.
    PumpUntil(Clock::now(), [] { return false; });
    return status;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Reply bytes go out as received, the same on both systems: no LF of a
    // reply becomes CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--hex") {
            options.Hex = true;
        } else if (arg == "--trace") {
            if (i + 1 >= argc || argv[i + 1][0] == 0) return UsageError("--trace needs a file name");
            options.TraceFile = argv[++i];
        } else if (arg == "--wait") {
            if (i + 1 >= argc || !ParseWait(argv[i + 1], options.WaitMs))
                return UsageError("--wait needs a number of milliseconds (0 to 600000)");
            ++i;
        } else if (arg == "--") {
            ++i;
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "'");
        } else {
            break;
        }
    }
    if (i >= argc) return UsageError("no PORT given");
    options.Port = argv[i++];
    if (options.Port.empty()) return UsageError("PORT is empty");
    for (; i < argc; ++i) options.Commands.emplace_back(argv[i]);
    if (options.Commands.empty()) return UsageError("no COMMAND given");
    for (const std::string& command : options.Commands)
        if (RequestBytes(command, options.Hex).size() > 0xFFFF)
            return UsageError("a command is longer than 65535 bytes");

    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "projector-cli: %s\n", e.what());
        return kExitPortError;
    }
}
