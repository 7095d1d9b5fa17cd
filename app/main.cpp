// The projector test console.
#include <cstdio>
#include <cstring>

#include "console/Unit1.h"

int main(int argc, char** argv) {
    // --help and --version are the only arguments of our own; any other is
    // left to the toolkit, as before.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("projector-console " PROJECTOR_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(
                "Usage: projector-console [--help | --version]\n"
                "The projector test console: a window that sends the projector's control\n"
                "requests over a serial port (COM1 to COM32, see SERIAL_PORT_MAP in the\n"
                "manual page) and shows every reply as a hex line and a text line.\n"
                "It takes no other arguments and keeps no settings.\n",
                stdout);
            return 0;
        }
    }
    TApplication application(argc, argv);
    Application->CreateForm<TForm1>();
    return Application->Run();
}
