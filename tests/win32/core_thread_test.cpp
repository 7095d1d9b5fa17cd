// CreateThread: start, suspension, exit code, handle signalling, ids,
// priorities, stacks.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"

namespace {

// Passed to Body by pointer. The test fills in go and exitCode before the thread starts, and the
// thread reports through the atomics. The object must outlive the thread's last access, which is
// the store to nice.
struct Shared {
    HANDLE go = nullptr;  // the thread waits for it before returning
    std::atomic<bool> ran{false};
    std::atomic<DWORD> seenId{0};
    // 1000 lies outside the range of both nice values and thread priorities, so it means that the
    // thread has not reported yet.
    std::atomic<int> nice{1000};
    DWORD exitCode = 0;
};

// The priority the OS gives the calling thread: its nice value on Linux, the
// thread priority itself on Windows.
int OsPriority() {
#if defined(_WIN32)
    return GetThreadPriority(GetCurrentThread());
#else
    // Linux keeps a nice value for each thread, so passing the thread id instead of the process id
    // asks about the calling thread alone.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
#endif
}

// Reports that it runs and under which id before it blocks, so a test can look at both while the
// thread is held. With a null go it runs straight through.
DWORD WINAPI Body(LPVOID p) {
    auto* s = static_cast<Shared*>(p);
    s->ran = true;
    s->seenId = GetCurrentThreadId();
    if (s->go != nullptr) WaitForSingleObject(s->go, INFINITE);
    // Copied before the store to nice, because *s may be gone after it.
    const DWORD code = s->exitCode;
    // Last touch of *s: a test may let it go once it sees this value.
    s->nice = OsPriority();
    return code;
}

TEST(Thread, HandleSignalsWhenTheFunctionReturns) {
    Shared s;
    s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    s.exitCode = 42;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Body, &s, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);

    // The thread cannot end before go is set, so this wait has to time out.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // STILL_ACTIVE is an ordinary number in the exit code's range, so a thread function should not
    // return it itself.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    ASSERT_TRUE(SetEvent(s.go));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    // Waiting does not consume a thread's signal, unlike that of an auto-reset event.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(s.seenId.load(), id);
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(s.go);
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
    Shared s;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Body, &s, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);  // the id is known before the thread runs
    // Here go is null, so a thread that was wrongly started would finish at once and satisfy this
    // wait.
    EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT);
    EXPECT_FALSE(s.ran.load());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    // ResumeThread returns the suspend count from before the call. The 1 means this call set the
    // thread going, and the 0 that follows means there was nothing left to resume.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(ResumeThread(thread), 0u);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(s.ran.load());
    EXPECT_EQ(s.seenId.load(), id);
    CloseHandle(thread);
}

// After the close no handle is left to wait on, so the test watches nice, the last field Body
// writes. Once it has changed, s can safely go out of scope.
TEST(Thread, RunsToItsEndWhenTheHandleIsClosedEarly) {
    Shared s;
    s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 64 * 1024, Body, &s, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(CloseHandle(thread));
    ASSERT_TRUE(SetEvent(s.go));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.nice.load() == 1000 && std::chrono::steady_clock::now() < until) Sleep(5);
    EXPECT_NE(s.nice.load(), 1000);
    CloseHandle(s.go);
}

// Collects 18 ids: the main thread, eight std::threads, eight CreateThread threads and one more
// std::thread at the end. Both ways of making a thread must draw from one sequence without
// repeats.
TEST(Thread, IdsAreUniqueForEveryKindOfThread) {
    std::mutex m;
    std::vector<DWORD> ids{GetCurrentThreadId()};
    EXPECT_EQ(GetCurrentThreadId(), ids[0]);  // stable
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            std::lock_guard lock(m);
            ids.push_back(GetCurrentThreadId());
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        Shared s;
        DWORD id = 0;
        HANDLE h = CreateThread(nullptr, 0, Body, &s, 0, &id);
        ASSERT_NE(h, nullptr);
        // The thread uses s, which is destroyed at the end of each pass, so the wait has to come
        // first.
        WaitForSingleObject(h, 10000);
        CloseHandle(h);
        ids.push_back(id);
    }
    // Ended threads' ids are not given again.
    std::thread([&] { ids.push_back(GetCurrentThreadId()); }).join();
    std::set<DWORD> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    // Zero is never a thread's id, so it can stand for no thread.
    EXPECT_EQ(unique.count(0u), 0u);
}

TEST(Thread, PriorityIsRecordedAndLoweringReachesTheOs) {
    Shared s;
    s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, Body, &s, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    for (int p :
         {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_ABOVE_NORMAL,
          THREAD_PRIORITY_IDLE, THREAD_PRIORITY_BELOW_NORMAL}) {
        // Raising a priority must succeed too, although Linux may refuse it to a process without
        // privileges. The layer then still has to report the value that was set.
        EXPECT_TRUE(SetThreadPriority(thread, p));
        EXPECT_EQ(GetThreadPriority(thread), p);
    }
    SetLastError(0);
    // 3 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and is no
    // valid level. The refusal must leave the earlier priority in place.
    EXPECT_FALSE(SetThreadPriority(thread, 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_BELOW_NORMAL);
    ResumeThread(thread);
    SetEvent(s.go);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);

    // A fresh thread, lowered once (always allowed without privileges).
    Shared t;
    // Both threads use one event, so it is closed only once, at the end.
    t.go = s.go;
    // The manual-reset event is still set from the first thread. Without the reset the new thread
    // could read its priority before it is lowered.
    ResetEvent(t.go);
    // A new Linux thread starts with its creator's nice value, so the expected value is counted
    // from this one.
    const int baseNice = OsPriority();
    thread = CreateThread(nullptr, 0, Body, &t, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_LOWEST));
    SetEvent(t.go);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
#if defined(_WIN32)
    (void)baseNice;
    EXPECT_EQ(t.nice.load(), THREAD_PRIORITY_LOWEST);
#else
    // THREAD_PRIORITY_LOWEST adds 8 to the nice value, up to the limit of 19: a base of 0 gives 8,
    // a base of 15 gives 19.
    EXPECT_EQ(t.nice.load(), std::min(baseNice + 8, 19));
#endif
    // The priority can still be read after the thread has ended, as long as its handle is open.
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_LOWEST);
    CloseHandle(thread);
    CloseHandle(s.go);
}

TEST(Thread, BadHandles) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The event is a valid handle of the wrong kind, so the calls have to check the type of the
    // object as well as the handle.
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
        SetLastError(0);
        EXPECT_EQ(ResumeThread(h), static_cast<DWORD>(-1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(h, &code));
        EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
        EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    CloseHandle(event);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Stacks: each thread on a stack of its own while it runs, however many end
// and start meanwhile; a larger dwStackSize is honoured.

struct PatternRun {
    // Two counters are needed: a thread that never finishes its check raises neither, so corrupted
    // being zero is not enough.
    std::atomic<int> corrupted{0};
    std::atomic<int> checked{0};
};

struct PatternThread {
    PatternRun* run;
    unsigned seed;  // distinct seeds below 256 differ in every byte
};

// 13 is odd, so seed * 13 takes a different value modulo 256 for each seed below 256. The i >> 8
// term makes one 256-byte block differ from the next: with seed 1, index 0 gives 13 and index 256
// gives 14.
unsigned char PatternByte(unsigned seed, std::size_t i) {
    return static_cast<unsigned char>(i * 7 + (i >> 8) + seed * 13);
}

DWORD WINAPI FillAndCheckStack(LPVOID p) {
    const auto* self = static_cast<const PatternThread*>(p);
    constexpr std::size_t kBytes = 16 * 1024;
    unsigned char buffer[kBytes];
    // Volatile makes each check read the stack again. The compiler could otherwise work out the
    // comparison from the values it has just stored.
    volatile unsigned char* bytes = buffer;
    for (std::size_t i = 0; i < kBytes; ++i) bytes[i] = PatternByte(self->seed, i);
    for (int round = 0; round < 3; ++round) {
        Sleep(1);  // others end and start meanwhile
        for (std::size_t i = 0; i < kBytes; ++i) {
            if (bytes[i] != PatternByte(self->seed, i)) {
                ++self->run->corrupted;
                // The non-zero exit code shows the failure to the test as well, next to the
                // counter.
                return 1;
            }
        }
    }
    ++self->run->checked;
    return 0;
}

// Keeps eight threads running and replaces each one that ends until 240 have been started, then
// lets the rest finish. If a stack were given out while still in use, another seed's pattern would
// show up in it.
TEST(ThreadStacks, RunningThreadsKeepTheirOwnStacksWhileOthersEndAndStart) {
    constexpr int kThreads = 240;
    constexpr int kAtOnce = 8;
    PatternRun run;
    std::vector<PatternThread> args;
    // The vector is filled completely before the first thread starts. The threads hold pointers to
    // its elements, which a later push_back could move.
    for (int i = 0; i < kThreads; ++i) args.push_back({&run, static_cast<unsigned>(i + 1)});
    std::vector<HANDLE> running;
    int started = 0;
    auto start = [&] {
        // Every third asks for more than the default, so stacks of two sizes
        // circulate.
        const SIZE_T size = started % 3 == 0 ? SIZE_T{12} << 20 : 0;
        HANDLE h = CreateThread(nullptr, size, FillAndCheckStack, &args[started], 0, nullptr);
        // A failed ASSERT returns only from this lambda, so the callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_NE(h, nullptr) << "thread " << started << ": error " << GetLastError();
        running.push_back(h);
        ++started;
    };
    while (started < kAtOnce) ASSERT_NO_FATAL_FAILURE(start());
    while (!running.empty()) {
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(),
                                               FALSE, 30000);
        // WAIT_TIMEOUT and WAIT_FAILED are both larger than any index here, so this one bound
        // rejects them before r is used as an offset.
        ASSERT_LT(r, WAIT_OBJECT_0 + running.size());
        const auto ended = running.begin() + (r - WAIT_OBJECT_0);
        DWORD code = 99;
        EXPECT_TRUE(GetExitCodeThread(*ended, &code));
        EXPECT_EQ(code, 0u);
        CloseHandle(*ended);
        // Removed at once, because a closed handle in the list would make the next wait fail.
        running.erase(ended);
        if (started < kThreads) {
            ASSERT_NO_FATAL_FAILURE(start());
        }
    }
    EXPECT_EQ(run.corrupted.load(), 0);
    EXPECT_EQ(run.checked.load(), kThreads);
}

DWORD WINAPI UseMostOfA16MiBStack(LPVOID) {
    // Past the 8 MiB default, within the 16 MiB asked for.
    constexpr std::size_t kBytes = std::size_t{14} << 20;
    // One write in every 4 KiB reaches across the whole 14 MiB array without filling it.
    constexpr std::size_t kStep = 4096;
    unsigned char big[kBytes];
    volatile unsigned char* bytes = big;
    for (std::size_t i = 0; i < kBytes; i += kStep)
        bytes[i] = static_cast<unsigned char>(i / kStep);
    // The last byte is not on a 4 KiB step, so the loop misses it and it is written separately.
    bytes[kBytes - 1] = 0x5a;
    DWORD wrong = 0;
    for (std::size_t i = 0; i < kBytes; i += kStep)
        if (bytes[i] != static_cast<unsigned char>(i / kStep)) ++wrong;
    if (bytes[kBytes - 1] != 0x5a) ++wrong;
    // Success is 1000 and not 0, and anything above it tells how many probes read back wrong.
    return 1000 + wrong;
}

// Runs start on a thread of its own with the given stack size and checks
// that it ends with code.
void RunThreadToItsEnd(LPTHREAD_START_ROUTINE start, SIZE_T stackSize, DWORD code) {
    HANDLE h = CreateThread(nullptr, stackSize, start, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    DWORD got = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &got));
    EXPECT_EQ(got, code);
    CloseHandle(h);
}

TEST(ThreadStacks, LargerStackThanTheDefaultIsUsable) {
    RunThreadToItsEnd(UseMostOfA16MiBStack, SIZE_T{16} << 20, 1000u);
}

#if !defined(_WIN32)
// Our layer's own: stacks are mappings of the process, kept in a bounded pool.

// The thread stacks among the process's mappings: a one-page PROT_NONE
// guard right below a writable mapping of 8 MiB or more. (Counting all the
// lines would count the sanitizers' shadow too, which munmap splits.)
int StackCount() {
    // The kernel lists mappings in address order, so a stack's guard is the line just before the
    // stack.
    std::ifstream maps("/proc/self/maps");
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t guardEnd = 0;
    int stacks = 0;
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms) != 3)
            continue;
        const std::string p(perms);
        // A guardEnd of 0 means that the previous line was no guard. With 4 KiB pages, a guard at
        // 7f0000000000-7f0000001000 makes a writable mapping count if it starts at 7f0000001000
        // and is large enough.
        if (start == guardEnd && p == "rw-p" && end - start >= (std::uintptr_t{8} << 20)) ++stacks;
        // Set anew on each line, so a guard counts only for the mapping that follows it directly.
        guardEnd = (p == "---p" && end - start == page) ? end : 0;
    }
    return stacks;
}

DWORD WINAPI Quick(LPVOID) { return 5; }

void RunQuickThread() { RunThreadToItsEnd(Quick, 0, 5u); }

TEST(ThreadStacks, ThreadsInTurnReuseStacks) {
    // One thread runs before the first count, so the stack it leaves behind is already included.
    ASSERT_NO_FATAL_FAILURE(RunQuickThread());
    const int before = StackCount();
    ASSERT_GE(before, 1);  // the count sees the stacks
    for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(RunQuickThread());
    const int after = StackCount();
    // A new stack kept for each thread would add about 200, so a margin of 20 still shows that
    // stacks are reused.
    EXPECT_LE(after, before + 20);
}

struct Burst {
    HANDLE go = nullptr;
    std::atomic<int> started{0};
};

DWORD WINAPI WaitInBurst(LPVOID p) {
    auto* burst = static_cast<Burst*>(p);
    // Its allocator arena is taken now, not after the count below.
    auto block = std::make_unique<char[]>(64);
    // Counted before blocking, so once all have been counted, all of them are alive and each holds
    // a stack.
    ++burst->started;
    WaitForSingleObject(burst->go, INFINITE);
    // make_unique zeroes the array, so the result is 0.
    return block[0] == 0 ? 0 : 1;
}

TEST(ThreadStacks, FreeStacksAreBoundedAfterABurst) {
    constexpr int kBurst = 64;
    Burst burst;
    burst.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    for (int i = 0; i < kBurst; ++i) {
        HANDLE h = CreateThread(nullptr, 0, WaitInBurst, &burst, 0, nullptr);
        ASSERT_NE(h, nullptr);
        threads.push_back(h);
    }
    // One deadline of 30 seconds covers both the start of the burst and the later wait for the
    // stacks to go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (burst.started.load() < kBurst && std::chrono::steady_clock::now() < until) Sleep(5);
    ASSERT_EQ(burst.started.load(), kBurst);
    // Counted while all 64 threads are still held by go, so each of their stacks is in the number.
    const int during = StackCount();
    ASSERT_GE(during, kBurst);
    SetEvent(burst.go);
    for (HANDLE h : threads) {
        EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    // The next threads take the ended ones' stacks back; at most 16 stay
    // free, so well over half of the 64 stacks go.
    int after = StackCount();
    // Each quick thread gives the layer an occasion to take back ended threads' stacks. With 66
    // counted during the burst, the loop runs until 34 or fewer are left.
    while (after > during - kBurst / 2 && std::chrono::steady_clock::now() < until) {
        ASSERT_NO_FATAL_FAILURE(RunQuickThread());
        after = StackCount();
    }
    EXPECT_LE(after, during - kBurst / 2);
    CloseHandle(burst.go);
}

TEST(ThreadStacks, StackTooLargeToMapIsOutOfMemory) {
    // SIZE_MAX would overflow if rounded up to whole pages, and SIZE_MAX / 2 + 1 has only the top
    // bit set. SIZE_MAX / 4 overflows nothing but is more than a process can map.
    for (SIZE_T size : {SIZE_MAX, SIZE_MAX / 2 + 1, SIZE_MAX / 4}) {
        Shared s;
        SetLastError(0);
        EXPECT_EQ(CreateThread(nullptr, size, Body, &s, 0, nullptr), nullptr) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << size;
        // The start function must not have run, and as no handle was returned there is nothing to
        // close.
        EXPECT_FALSE(s.ran.load());
    }
    // And the next thread is made as usual.
    ASSERT_NO_FATAL_FAILURE(RunQuickThread());
}
#endif

}  // namespace
