// The layer's serial driver itself: one poller thread for every open port,
// and a receive queue whose storage grows only as bytes are held.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/src/byte_queue.h"
#include "serial_fixture.h"

namespace {

using namespace serialtest;
using win32impl::ByteQueue;

std::vector<std::string> ThreadIds() {
    std::vector<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.push_back(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// Times the given threads of this process went to sleep or were switched out.
long Switches(const std::vector<std::string>& ids) {
    long total = 0;
    for (const std::string& id : ids) {
        std::ifstream status("/proc/self/task/" + id + "/status");
        for (std::string line; std::getline(status, line);) {
            const auto colon = line.find(':');
            if (line.rfind("voluntary_ctxt_switches", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches", 0) == 0)
                total += std::stol(line.substr(colon + 1));
        }
    }
    return total;
}

int ThreadCount() { return static_cast<int>(ThreadIds().size()); }

// Many ports open at once: each one still reads and writes on its own, and
// the layer adds one thread for all of them, which ends with the last close.
TEST(SerialDriver, PortsShareOneDriverThread) {
    constexpr int kPorts = 16;
    std::vector<std::unique_ptr<testutil::Pty>> ptys;
    std::vector<HANDLE> ports;
    // Counted with the first port open, so that threads a sanitizer starts
    // with the first thread are in the count.
    int withOne = 0;
    for (int i = 0; i < kPorts; ++i) {
        ptys.push_back(std::make_unique<testutil::Pty>());
        HANDLE port = OpenPort(ptys.back()->SlavePath());
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        ports.push_back(port);
        COMMTIMEOUTS t{0, 0, 0, 0, 0};  // a read ends when its buffer is full
        ASSERT_TRUE(SetCommTimeouts(port, &t));
        if (i == 0) withOne = ThreadCount();
    }
    EXPECT_LE(ThreadCount(), withOne);

    // A pending read on every port, then the device's bytes to each in
    // reverse order: every read ends with its own port's bytes.
    std::vector<std::unique_ptr<Overlapped>> reads;
    std::vector<std::string> got(kPorts, std::string(3, '\0'));
    for (int i = 0; i < kPorts; ++i) {
        reads.push_back(std::make_unique<Overlapped>());
        DWORD n = 0;
        ASSERT_FALSE(ReadFile(ports[i], got[i].data(), 3, &n, &reads[i]->ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    for (int i = kPorts - 1; i >= 0; --i) ptys[i]->Write("r" + std::to_string(i % 10) + "\r");
    for (int i = 0; i < kPorts; ++i) {
        ASSERT_TRUE(reads[i]->Signalled(10000)) << "port " << i;
        DWORD n = 0;
        ASSERT_TRUE(GetOverlappedResult(ports[i], &reads[i]->ov, &n, FALSE));
        EXPECT_EQ(got[i], "r" + std::to_string(i % 10) + "\r");
    }
    // And a write on each reaches its own device.
    for (int i = 0; i < kPorts; ++i) {
        Overlapped write;
        const std::string text = "w" + std::to_string(i);
        DWORD n = 0;
        if (!WriteFile(ports[i], text.data(), static_cast<DWORD>(text.size()), &n, &write.ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(GetOverlappedResult(ports[i], &write.ov, &n, TRUE));
        }
        EXPECT_EQ(ptys[i]->Read(text.size(), 5s), text);
    }
    EXPECT_LE(ThreadCount(), withOne);

    for (HANDLE port : ports) CloseHandle(port);
    EXPECT_TRUE(testutil::WaitUntil([&] { return ThreadCount() < withOne; }))
        << ThreadCount() << " threads, " << withOne << " with one port open";
    // A port opened after that starts the thread again.
    HANDLE again = OpenPort(ptys[0]->SlavePath());
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    Overlapped read;
    char byte = 0;
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(again, &byte, 1, &n, &read.ov));
    ptys[0]->Write("x");
    EXPECT_TRUE(read.Signalled(10000));
    EXPECT_TRUE(GetOverlappedResult(again, &read.ov, &n, FALSE));
    EXPECT_EQ(byte, 'x');
    CloseHandle(again);
}

// Bytes written in pieces and taken in others, the storage growing in the
// middle of a wrapped ring: every byte comes out once and in order, an
// idle queue holds one page, and the queue takes its whole capacity.
TEST(SerialReceiveQueue, GrowsAsItFillsAndKeepsTheOrder) {
    struct Case {
        std::size_t capacity, put, take, rounds;
    };
    const Case cases[] = {
        {64 * 1024, 100, 100, 50},    // replies: never beyond the first page
        {64 * 1024, 3000, 1000, 40},  // a stream read slower than it comes
        {64 * 1024, 4096, 7, 30},     // full pages, small reads
        {1000, 300, 200, 20},         // a capacity below one page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "capacity " << c.capacity << ", put " << c.put << ", take " << c.take);
        ByteQueue queue(c.capacity);
        EXPECT_EQ(queue.Allocated(), 0u);
        EXPECT_EQ(queue.Free(), c.capacity);
        std::uint8_t next = 0, expected = 0;
        std::size_t held = 0;
        for (std::size_t r = 0; r < c.rounds; ++r) {
            std::size_t left = std::min(c.put, queue.Free());
            while (left > 0) {
                std::size_t room = 0;
                std::uint8_t* area = queue.FreeArea(room);
                ASSERT_GT(room, 0u);
                const std::size_t n = std::min(room, left);
                for (std::size_t i = 0; i < n; ++i) area[i] = next++;
                queue.Commit(n);
                left -= n;
                held += n;
            }
            ASSERT_EQ(queue.Size(), held);
            std::vector<std::uint8_t> out(c.take);
            const std::size_t got = queue.Pop(out.data(), out.size());
            ASSERT_EQ(got, std::min(c.take, held));
            for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], expected++) << "byte " << i;
            held -= got;
            EXPECT_LE(queue.Allocated(), c.capacity);
        }
        if (c.put <= c.take && c.put <= 4096) {
            EXPECT_LE(queue.Allocated(), 4096u);
        }
        // Filled to the capacity, then emptied: all of it, in order.
        std::size_t room = 0;
        while (queue.Free() > 0) {
            std::uint8_t* area = queue.FreeArea(room);
            ASSERT_GT(room, 0u);
            for (std::size_t i = 0; i < room; ++i) area[i] = next++;
            queue.Commit(room);
        }
        queue.FreeArea(room);
        EXPECT_EQ(room, 0u);
        EXPECT_EQ(queue.Size(), c.capacity);
        std::vector<std::uint8_t> out(c.capacity);
        ASSERT_EQ(queue.Pop(out.data(), out.size()), c.capacity);
        for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_EQ(out[i], expected++) << "byte " << i;
    }
}

// A thread that waits on its reads takes their input and time-outs itself:
// neither a read's total time-out nor a reply after a reply wakes the
// driver's thread as well.
TEST(SerialDriver, AWaiterFeedingItsReadsLeavesTheDriverThreadAsleep) {
    testutil::Pty pty;
    HANDLE port = OpenPort(pty.SlavePath());
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    COMMTIMEOUTS t{2, 0, 40, 0, 0};  // a block ends 2 ms after its last byte, a read at 40 ms
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    std::vector<std::string> driver;  // the layer's driver thread, by its name
    for (const std::string& id : ThreadIds()) {
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "serial-driver") driver.push_back(id);
    }
    ASSERT_EQ(driver.size(), 1u);

    auto readOnce = [&](const char* reply) {
        Overlapped op;
        char buffer[64];
        DWORD n = 0;
        if (ReadFile(port, buffer, sizeof buffer, &n, &op.ov)) return std::string(buffer, n);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        std::thread device;
        if (reply != nullptr)
            device = std::thread([&] {
                std::this_thread::sleep_for(10ms);
                pty.Write(reply);
            });
        EXPECT_EQ(WaitForSingleObject(op.ov.hEvent, 10000), WAIT_OBJECT_0);
        if (device.joinable()) device.join();
        EXPECT_TRUE(GetOverlappedResult(port, &op.ov, &n, FALSE));
        return std::string(buffer, n);
    };
    EXPECT_EQ(readOnce(nullptr), "");  // settles the watch after the open
    const long atStart = Switches(driver);
    constexpr int kRounds = 8;
    // Reads on an idle line, then replies one after another (the first of
    // them may wake the driver: its watch stays armed while the line is idle).
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(readOnce(nullptr), "");
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(readOnce("ok\r"), "ok\r");
    // Woken once per read or reply, it would show some 16 switches.
    EXPECT_LE(Switches(driver) - atStart, 3);
    CloseHandle(port);
}

}  // namespace
