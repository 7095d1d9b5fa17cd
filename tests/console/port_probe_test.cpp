// The port probe without a window: the names it builds, the order and
// number of its opens, and the open it asks of a real port.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console/PortProbe.h"
#include "platform/win32/win32.h"
#include "tests/util/pty.h"

namespace {

TEST(PortProbe, NamesOfThePorts) {
    const std::pair<int, const char*> cases[] = {
        {1, "COM1"}, {8, "COM8"}, {9, "\\\\.\\COM9"}, {12, "\\\\.\\COM12"}, {32, "\\\\.\\COM32"},
    };
    for (const auto& [number, name] : cases) EXPECT_EQ(console::PortName(number), name) << number;
}

// Every number from 1 to 32 is asked once, in ascending order, by the name
// that is listed; the list holds the ones that open, in the same order.
TEST(PortProbe, ListsThePortsThatOpenInAscendingOrder) {
    struct Case {
        const char* name;
        std::set<int> present;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"first and last", {1, 32}, {"COM1", "\\\\.\\COM32"}},
        {"both name forms", {2, 12}, {"COM2", "\\\\.\\COM12"}},
        {"either side of the form change", {8, 9}, {"COM8", "\\\\.\\COM9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        auto canOpen = [&](const std::string& name) {
            asked.push_back(name);
            for (int n : c.present)
                if (name == console::PortName(n)) return true;
            return false;
        };
        EXPECT_EQ(console::ProbePorts(canOpen), c.listed);
        ASSERT_EQ(asked.size(), 32u);
        for (int n = 1; n <= 32; ++n) EXPECT_EQ(asked[n - 1], console::PortName(n));
    }
}

TEST(PortProbe, EveryPortPresentIsListed) {
    const auto listed = console::ProbePorts([](const std::string&) { return true; });
    ASSERT_EQ(listed.size(), 32u);
    EXPECT_EQ(listed.front(), "COM1");
    EXPECT_EQ(listed.back(), "\\\\.\\COM32");
}

HANDLE OpenExclusive(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// The probe's own open: a free port opens and is left free again; a name
// with no device does not open.
TEST(PortProbe, CanOpenPortOpensAFreePortAndClosesItAgain) {
    testutil::Pty free;
    EXPECT_TRUE(console::CanOpenPort(free.SlavePath()));
    // The probe closed its handle: the port opens without sharing again.
    HANDLE again = OpenExclusive(free.SlavePath());
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
#if !defined(_WIN32)
    EXPECT_FALSE(console::CanOpenPort("/nonexistent/com1"));
#endif
    EXPECT_FALSE(console::CanOpenPort(""));
}

// A port another handle holds does not open, and opens once it is let go.
TEST(PortProbe, CanOpenPortRefusesAPortAnotherHolds) {
    testutil::Pty held;
    HANDLE holder = OpenExclusive(held.SlavePath());
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(console::CanOpenPort(held.SlavePath()));
    CloseHandle(holder);
    EXPECT_TRUE(console::CanOpenPort(held.SlavePath()));
}

}  // namespace
