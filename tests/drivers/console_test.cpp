// The console's window on the real FTDI adapter (ftdi_sio) inside the drivers
// bench's guest, projector-sim on the host behind it: a button's request and
// its reply, then the adapter pulled out while the port is open (the console
// closes the lost link), and the operator picking the port again, or
// pressing Enter on its name, once it is back. Ports resolve
// through the layer's default table (COM9 is /dev/ttyUSB0), as for a user
// without SERIAL_PORT_MAP.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/console/fixture.h"
#include "tests/drivers/bench.h"

namespace {

using namespace consoletest;

const char kAdapter[] = "/dev/ttyUSB0";
// The name udev gives the bench's adapter (the guest's by-id script makes it).
const char kById[] = "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_BENCH0001-if00-port0";
// What the simulator answers to "on" (Button5), and the text line it gives.
const char kOnReply[] = "*POW=ON#\r\n";
const char kOnText[] = "*POW=ON#";

bool Exists(const char* path) { return access(path, F_OK) == 0; }

bool WaitFor(const char* path, bool present, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Exists(path) != present) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// User and system time of this process, in clock ticks (/proc/self/stat
// fields 14 and 15, counted after the command name's closing parenthesis).
long CpuTicks() {
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// The share of one CPU the whole process took while the window ran its loop
// (at an operator's pace: messages every 10 ms) for the given time.
double CpuShareWhileRunning(std::chrono::milliseconds time) {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long cpu0 = CpuTicks();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < time) {
        FormsTest::ProcessMessages();
        std::this_thread::sleep_for(10ms);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(CpuTicks() - cpu0) / ticks / wall;
}

class ConsoleOnAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = Forms::SetExceptionHandler(
            [this](const std::string& message) { errors.push_back(message); });
        Plug();
        {
            TBoxCloser closer;
            form = std::make_unique<TForm1>();
        }
        // The start-up opened whatever the probe found first; only what
        // follows counts.
        errors.clear();
    }
    void TearDown() override {
        form.reset();
        Forms::SetExceptionHandler(previous_);
        Plug();  // the adapter is left plugged for what runs next
    }

    // A fresh simulator behind the adapter, plugged in; its device file
    // shows up in the guest. Its answers come 300 ms apart, one block each.
    void Plug() {
        ASSERT_EQ(bench::Request(std::string("S ") + kAdapter + " --delay-ms 300"), "OK");
        ASSERT_TRUE(WaitFor(kAdapter, true, 20s)) << kAdapter << " did not show up";
    }
    void Unplug() {
        ASSERT_EQ(bench::Request(std::string("U ") + kAdapter + " 0"), "OK");
        ASSERT_TRUE(WaitFor(kAdapter, false, 20s)) << kAdapter << " did not go";
    }

    // Picks the adapter's port from the list the probe made, as the operator
    // does.
    void PickAdapter() {
        const int index = form->lcom->Items().IndexOf(console::PortName(9));
        ASSERT_GE(index, 0) << console::PortName(9) << " is not listed";
        FormsTest::PickItem(*form->lcom, index);
        EXPECT_EQ(form->lcom->Text(), console::PortName(9));
    }
    void TypeById() {
        TypePortName(form->lcom, kById);
        EXPECT_EQ(form->lcom->Text(), kById);
    }

    bool HasPair(const std::string& hex, const std::string& text) const {
        const auto lines = Lines(form->txt1);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i] == hex && lines[i + 1] == text) return true;
        return false;
    }

    // "on" goes out and the simulator's answer shows in the reply area.
    void ExpectExchange() {
        ASSERT_TRUE(PortOpened);
        ASSERT_TRUE(WaitLinkReady());
        FormsTest::Click(*form->Button5);
        EXPECT_EQ(form->StatusBar1->PanelText(1), console::kRequestSent);
        const bool replied = ProcessUntil([&] { return HasPair(Hex(kOnReply), kOnText); }, 15s);
        std::string all;
        for (const std::string& l : Lines(form->txt1)) all += "[" + l + "]\n";
        EXPECT_TRUE(replied) << "no reply " << kOnText << " in:\n" << all;
        EXPECT_TRUE(ProcessUntil(
            [&] { return form->StatusBar1->PanelText(0) == console::kConnected; }, 5s));
    }

    // The adapter is gone under the open port: the console closes the lost
    // link, so panel 0 reads "not connected..." from the next tick and a
    // request is not reported as sent; the replies shown stay, and nothing
    // spins.
    void ExpectLinkClosedAfterUnplug() {
        const auto shown = Lines(form->txt1);
        EXPECT_TRUE(ProcessUntil([] { return !PortOpened; }, 10s)) << "the lost line stays open";
        EXPECT_TRUE(ProcessUntil(
            [&] { return form->StatusBar1->PanelText(0) == console::kNotConnected; }, 5s))
            << form->StatusBar1->PanelText(0);
        FormsTest::Click(*form->Button5);
        EXPECT_EQ(form->StatusBar1->PanelText(1), console::kRequestNotSent);
        const double share = CpuShareWhileRunning(1200ms);
        std::printf("the process took %.2f of a CPU after the unplug\n", share);
        EXPECT_LT(share, 0.5);
        EXPECT_EQ(Lines(form->txt1), shown);
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    // Enter in the port box, its name unchanged, as the operator asks again.
    void EnterInThePortBox() {
        ASSERT_TRUE(FormsTest::Activate(*form));
        form->lcom->SetFocus();
        ASSERT_TRUE(ProcessUntil([&] { return form->lcom->Focused(); }));
        FormsTest::PressKey(FormsTest::TKey::Return);
    }

    std::unique_ptr<TForm1> form;
    std::vector<std::string> errors;

private:
    Forms::TExceptionHandler previous_;
};

// The port picked again while the adapter is out fails to open: the error
// box says why, the status stays "not connected...". Plugged in again (under
// its old name, since the console closed the dead port), picking the port
// reopens it.
TEST_F(ConsoleOnAdapter, PickedWhileUnpluggedThenPickedAgainAfterThePlug) {
    PickAdapter();
    ExpectExchange();
    Unplug();
    ExpectLinkClosedAfterUnplug();

    PickAdapter();
    EXPECT_FALSE(PortOpened);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Ошибка открытия порта\nmissing (", 0), 0u) << errors[0];
    EXPECT_TRUE(
        ProcessUntil([&] { return form->StatusBar1->PanelText(0) == console::kNotConnected; }, 5s))
        << form->StatusBar1->PanelText(0);
    errors.clear();

    Plug();
    PickAdapter();
    ExpectExchange();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// The lost link closed, the adapter comes back under its own names (its
// device name was free again) and Enter on the by-id name still in the box
// reopens it.
TEST_F(ConsoleOnAdapter, EnterOnTheSameNameReopensOnceTheAdapterIsBack) {
    ASSERT_EQ(std::system("by-id"), 0);
    TypeById();
    ExpectExchange();
    Unplug();
    ExpectLinkClosedAfterUnplug();

    Plug();
    ASSERT_EQ(std::system("by-id"), 0);  // udev's part: the link follows the device
    EnterInThePortBox();
    EXPECT_EQ(form->lcom->Text(), kById);
    ExpectExchange();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
