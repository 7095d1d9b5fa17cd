// projector-console's --help, --version and a refused argument when the
// program is started without standard streams, as cmd.exe and the desktop
// start a window program: the text goes to the parent's console, and where
// the parent has none it is shown in a box. The program is started with
// null standard handles, so that neither path can be passed by a redirected
// stream. Windows only (run under Wine).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Generous bounds: under Wine a program's start can take seconds on a busy
// machine.
constexpr auto kStartBound = std::chrono::seconds(90);
constexpr auto kEndBound = std::chrono::seconds(60);

const std::wstring kUsage = L"Usage: projector-console [--help | --version]";

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring ConsolePath() {
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe, n);
    dir.resize(dir.find_last_of(L"\\/"));
    return dir + L"\\..\\..\\app\\projector-console.exe";
}

// The program as a child without standard handles; killed and waited for
// when the test ends before it did.
class Child {
public:
    Child(const std::wstring& args, DWORD flags) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;  // all three null
        const std::wstring path = ConsolePath();
        std::wstring line = L"\"" + path + L"\" " + args;
        started_ = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                                  nullptr, nullptr, &si, &pi_) != FALSE;
        if (!started_) error_ = GetLastError();
    }
    ~Child() {
        if (!started_) return;
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pi_.hProcess, 137);
            WaitForSingleObject(pi_.hProcess, INFINITE);
        }
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return started_; }
    DWORD Error() const { return error_; }
    DWORD Id() const { return pi_.dwProcessId; }
    // The exit status, or -1 when the program still runs after limit.
    long long Wait(std::chrono::milliseconds limit) const {
        if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }
    bool Running() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

private:
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
    DWORD error_ = 0;
};

// One case: the arguments, the text the program gives and its status.
struct Case {
    const char* name;
    std::wstring args;
    std::vector<std::wstring> lines;
    DWORD status;
};

std::vector<Case> Cases() {
    return {
        {"Version", L"--version", {L"projector-console " + Wide(PROJECTOR_VERSION)}, 0},
        {"Help",
         L"--help",
         {kUsage, L"The projector test console: a window that sends the projector's control",
          L"requests over a serial port (COM1 to COM32) and shows every reply as a",
          L"hex line and a text line.", L"It takes no other arguments and keeps no settings."},
         0},
        {"UnknownArgument", L"--foo", {L"projector-console: unknown argument '--foo'", kUsage}, 2},
    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Box : public ::testing::TestWithParam<Case> {};

std::string Name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

std::string Narrow(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::string Joined(const std::vector<std::wstring>& lines) {
    std::string out;
    for (const auto& l : lines) out += "[" + Narrow(l) + "]\n";
    return out;
}

// ---- The box the program shows ----------------------------------------------

struct Found {
    HWND window = nullptr;
    DWORD process = 0;
};

BOOL CALLBACK FindBox(HWND window, LPARAM param) {
    auto* box = reinterpret_cast<Found*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t cls[64] = {};
    GetClassNameW(window, cls, 64);
    if (pid == box->process && IsWindowVisible(window) && wcscmp(cls, L"#32770") == 0) {
        box->window = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindBoxOf(const Child& child) {
    Found box{nullptr, child.Id()};
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&box));
    return box.window;
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstringstream in(text);
    for (std::wstring line; std::getline(in, line);) {
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// ---- The parent's console ---------------------------------------------------

// A console of the test's own, empty, with a prompt on its first row as
// cmd.exe leaves it.
class OwnConsole {
public:
    OwnConsole() {
        FreeConsole();
        made_ = AllocConsole() != FALSE;
        if (!made_) return;
        out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (out_ == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(out_, &info)) {
            made_ = false;
            return;
        }
        size_ = info.dwSize;
        DWORD n = 0;
        FillConsoleOutputCharacterW(out_, L' ', size_.X * size_.Y, COORD{0, 0}, &n);
        SetConsoleCursorPosition(out_, COORD{0, 0});
        WriteConsoleW(out_, kPrompt, static_cast<DWORD>(wcslen(kPrompt)), &n, nullptr);
    }
    ~OwnConsole() {
        if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
        FreeConsole();
    }
    OwnConsole(const OwnConsole&) = delete;
    OwnConsole& operator=(const OwnConsole&) = delete;

    bool Made() const { return made_; }

    // The screen's rows, without their trailing blanks, up to the last row
    // that holds anything.
    std::vector<std::wstring> Rows() const {
        std::vector<std::wstring> rows;
        std::wstring row(size_.X, L' ');
        for (SHORT y = 0; y < size_.Y; ++y) {
            DWORD n = 0;
            if (!ReadConsoleOutputCharacterW(out_, row.data(), size_.X, COORD{0, y}, &n)) break;
            std::wstring r = row.substr(0, n);
            r.erase(r.find_last_not_of(L' ') + 1);
            rows.push_back(r);
        }
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }

    static constexpr const wchar_t* kPrompt = L"C:\\>";

private:
    bool made_ = false;
    HANDLE out_ = INVALID_HANDLE_VALUE;
    COORD size_{};
};

// How the program is started from a console program.
struct Start {
    const char* name;
    DWORD flags;
};

void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

class ParentsConsole : public ::testing::TestWithParam<std::tuple<Case, Start>> {};

// Started from a console program (as from cmd.exe): the text appears in that
// console on a line of its own after the prompt, and the status is the
// program's.
TEST_P(ParentsConsole, TextGoesToTheParentsConsole) {
    const Case& c = std::get<0>(GetParam());
    const Start& start = std::get<1>(GetParam());
    OwnConsole console;
    ASSERT_TRUE(console.Made()) << "no console of the test's own: " << GetLastError();
    Child child(c.args, start.flags);
    ASSERT_TRUE(child.Started()) << "CreateProcess failed: " << child.Error();
    const long long status =
        child.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound + kEndBound));
    if (status == -1) {
        const HWND box = FindBoxOf(child);
        FAIL() << (box ? "a box instead: " + Narrow(WindowText(GetDlgItem(box, 0xFFFF)))
                       : std::string("still running, without a box"));
    }
    EXPECT_EQ(status, static_cast<long long>(c.status));
    std::vector<std::wstring> expected{OwnConsole::kPrompt};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(Joined(console.Rows()), Joined(expected));
}

INSTANTIATE_TEST_SUITE_P(ConsoleArguments, ParentsConsole,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(Start{"Detached", DETACHED_PROCESS},
                                                              Start{"Plain", 0})),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Start>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

// Started from the desktop (a parent without a console): the text is shown
// in a box with the program's name as its title; the program ends with its
// status once the box's button is pressed, and not before.
TEST_P(Box, WithoutAConsoleTheTextIsShownInABox) {
    const Case& c = GetParam();
    FreeConsole();
    Child child(c.args, DETACHED_PROCESS);
    ASSERT_TRUE(child.Started()) << "CreateProcess failed: " << child.Error();
    Found box{nullptr, child.Id()};
    const auto deadline = Clock::now() + kStartBound;
    while (!box.window && child.Running() && Clock::now() < deadline) {
        box.window = FindBoxOf(child);
        if (!box.window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(box.window, nullptr)
        << (child.Running() ? "no box, the program still runs" : "the program ended without a box");
    EXPECT_EQ(Narrow(WindowText(box.window)), "projector-console");
    EXPECT_EQ(Joined(Lines(WindowText(GetDlgItem(box.window, 0xFFFF)))), Joined(c.lines));
    EXPECT_TRUE(child.Running()) << "the program ended with its box open";
    const HWND ok = GetDlgItem(box.window, IDOK);
    ASSERT_NE(ok, nullptr) << "the box has no OK button";
    PostMessageW(ok, BM_CLICK, 0, 0);
    const long long status =
        child.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kEndBound));
    ASSERT_NE(status, -1) << "still running after its box was closed";
    EXPECT_EQ(status, static_cast<long long>(c.status));
}

INSTANTIATE_TEST_SUITE_P(ConsoleArguments, Box, ::testing::ValuesIn(Cases()), Name);

}  // namespace
