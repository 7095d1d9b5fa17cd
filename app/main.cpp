// The projector test console.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "console/Unit1.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

const char kUsage[] = "Usage: projector-console [--help | --version]\n";

#if defined(_WIN32)
// Writes text to the console the program has or its parent has. A window
// program has no standard streams of its own: started from a console
// (cmd.exe) it attaches to that console; a console given at its start
// (CREATE_NEW_CONSOLE; Wine hands a window program its parent's) makes the
// attach fail but serves as well. The console's screen buffer is opened as
// an existing device: the C run-time's freopen("CONOUT$", "w") asks to
// create it, which not every system takes. False when there is no console
// (started from the desktop): the caller shows the text in a box.
bool WriteToConsole(const std::string& Text) {
    AttachConsole(ATTACH_PARENT_PROCESS);
    const HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    const std::unique_ptr<void, decltype(&CloseHandle)> closer(out, &CloseHandle);
    // The prompt has been written already: start on a line of our own.
    const std::string text = "\n" + Text;
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    DWORD written = 0;
    return WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) !=
           FALSE;
}

// True when the program's standard stream is a file or pipe it was given.
bool Redirected(DWORD Which) {
    const HANDLE handle = GetStdHandle(Which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}
#endif

// Writes the text of --help or --version.
void Say(const std::string& Text) {
#if defined(_WIN32)
    if (!Redirected(STD_OUTPUT_HANDLE)) {
        if (!WriteToConsole(Text)) ShowMessage(Text);
        return;
    }
#endif
    std::fputs(Text.c_str(), stdout);
    std::fflush(stdout);
}

// Tells why the command line is refused: on standard error, or in the error
// box where a window program has none (started from the desktop on Windows).
void Refuse(const std::string& Message) {
    const std::string text = "projector-console: " + Message + "\n" + kUsage;
#if defined(_WIN32)
    if (!Redirected(STD_ERROR_HANDLE)) {
        if (!WriteToConsole(text)) Forms::ShowErrorBox(text);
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
        Say(std::string(kUsage) +
            "The projector test console: a window that sends the projector's control\n"
#if defined(_WIN32)
            "requests over a serial port (COM1 to COM32) and shows every reply as a\n"
            "hex line and a text line.\n"
#else
            "requests over a serial port (COM1 to COM32, see SERIAL_PORT_MAP in the\n"
            "manual page) and shows every reply as a hex line and a text line.\n"
#endif
            "It takes no other arguments and keeps no settings.\n");
        return 0;
    }
    if (version) {
        Say("projector-console " PROJECTOR_VERSION "\n");
        return 0;
    }
    TApplication application(argc, argv);
    Application->CreateForm<TForm1>();
    return Application->Run();
}
