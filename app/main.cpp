// The projector test console.
#include <cstdio>
#include <cstring>
#include <string>

#include "console/Unit1.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

const char kUsage[] = "Usage: projector-console [--help | --version]\n";

// Tells why the command line is refused: on standard error, or in the error
// box where a window program has none (started from the desktop on Windows).
void Refuse(const std::string& Message) {
    const std::string text = "projector-console: " + Message + "\n" + kUsage;
#if defined(_WIN32)
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) {
        Forms::ShowErrorBox(text);
        return;
    }
#endif
    std::fputs(text.c_str(), stderr);
}

// An argument as the message shows it: control characters as "\xHH", so that
// it cannot fake a line or send the terminal a control sequence.
std::string Shown(const char* arg) {
    std::string out;
    for (const char* p = arg; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F) {
            out += *p;
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // --help and --version are the only arguments; any other is refused
    // wherever it stands, before the toolkit starts.
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            version = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            help = true;
        } else {
            Refuse("unknown argument '" + Shown(argv[i]) + "'");
            return 2;
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        std::fputs(
            "The projector test console: a window that sends the projector's control\n"
            "requests over a serial port (COM1 to COM32, see SERIAL_PORT_MAP in the\n"
            "manual page) and shows every reply as a hex line and a text line.\n"
            "It takes no other arguments and keeps no settings.\n",
            stdout);
        return 0;
    }
    if (version) {
        std::puts("projector-console " PROJECTOR_VERSION);
        return 0;
    }
    TApplication application(argc, argv);
    Application->CreateForm<TForm1>();
    return Application->Run();
}
