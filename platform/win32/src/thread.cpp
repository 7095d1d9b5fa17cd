// Threads: CreateThread over pthreads on stacks of our own, thread ids,
// priorities.
//
// Thread ids are DWORDs from one process-wide counter (0x400, 0x404, ...,
// multiples of 4 as on Windows), handed out on a thread's first
// GetCurrentThreadId (or by CreateThread before the thread starts), so every
// thread has one, whoever made it, and no id is ever given twice.
//
// Priorities: the Win32 value is recorded as given and GetThreadPriority
// reports it. The OS thread gets the nearest nice value relative to the nice
// it started with (idle 19, lowest +8, below normal +4, normal 0, above
// normal -4, highest -8, time critical -15; SCHED_OTHER only). Raising a
// thread above its start value needs privileges; when the OS refuses, the
// thread keeps its OS priority and SetThreadPriority still succeeds.
//
// Stacks: glibc gives back the unused part of every stack it allocated
// itself with madvise(MADV_DONTNEED) when the thread ends, and each such call
// costs a TLB shoot-down on every CPU the process runs on. A stack the caller
// provides is left alone, so each CreateThread thread runs on a stack of a
// process-wide pool: an anonymous private mapping (reserved, not committed)
// of glibc's default size, at least 8 MiB, or of dwStackSize rounded to pages
// when that is larger (as on Windows, a smaller dwStackSize changes nothing),
// with a PROT_NONE guard page at its low end. glibc keeps the thread's
// descriptor on that stack until the thread is joined, so a pooled thread is
// joinable: when it is done (ThreadObject::Run has returned) it puts itself
// on the finished list, and the next CreateThread joins the finished threads
// that have exited (pthread_tryjoin_np: it never waits for one) and puts their
// stacks back. At most kMaxFreeStacks stay free; the others are unmapped. At
// exit the finished threads are joined; threads that end later detach
// themselves, and threads made later get a detached thread on a glibc stack.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/win32/src/kernel.h"
#include "platform/win32/src/level_fd.h"

namespace win32impl {
namespace {

std::atomic<DWORD> gNextThreadId{0x400};
thread_local DWORD tThreadId = 0;

DWORD NewThreadId() { return gNextThreadId.fetch_add(4, std::memory_order_relaxed); }

bool IsWin32Priority(int priority) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

int NiceFor(int priority, int baseNice) {
    int nice = baseNice;
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
        return 19;
    case THREAD_PRIORITY_LOWEST:
        nice += 8;
        break;
    case THREAD_PRIORITY_BELOW_NORMAL:
        nice += 4;
        break;
    case THREAD_PRIORITY_ABOVE_NORMAL:
        nice -= 4;
        break;
    case THREAD_PRIORITY_HIGHEST:
        nice -= 8;
        break;
    case THREAD_PRIORITY_TIME_CRITICAL:
        nice -= 15;
        break;
    default:
        break;
    }
    return std::clamp(nice, -20, 19);
}

class ThreadObject : public KernelObject {
public:
    ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID param, DWORD id, bool suspended)
        : start_(start), param_(param), id_(id), suspendCount_(suspended ? 1 : 0) {}

    bool Valid() const { return level_.fd() >= 0; }
    int CreateError() const { return level_.error(); }
    DWORD Id() const { return id_; }

    int PollFd() const override { return level_.fd(); }
    bool TryAcquire() override {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Body of the OS thread.
    void Run() {
        tThreadId = id_;
        {
            std::unique_lock lock(mutex_);
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            errno = 0;
            const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid_));
            baseNice_ = (nice == -1 && errno != 0) ? 0 : nice;
            if (priority_ != THREAD_PRIORITY_NORMAL) ApplyLocked();
            resumed_.wait(lock, [this] { return suspendCount_ == 0; });
        }
        const DWORD code = start_(param_);
        EndCurrentThreadIo();
        EndCurrentThreadQueue();
        std::lock_guard lock(mutex_);
        exitCode_ = code;
        finished_ = true;
        level_.Raise();
    }

    DWORD Resume() {
        std::lock_guard lock(mutex_);
        const DWORD previous = suspendCount_;
        if (suspendCount_ > 0 && --suspendCount_ == 0) resumed_.notify_all();
        return previous;
    }

    void SetPriority(int priority) {
        std::lock_guard lock(mutex_);
        priority_ = priority;
        // Once finished, the OS may give the tid to another thread.
        if (tid_ != 0 && !finished_) ApplyLocked();
    }

    int Priority() {
        std::lock_guard lock(mutex_);
        return priority_;
    }

    DWORD ExitCode() {
        std::lock_guard lock(mutex_);
        return finished_ ? exitCode_ : static_cast<DWORD>(STILL_ACTIVE);
    }

private:
    void ApplyLocked() {
        // Refusal (EACCES/EPERM for a raise without privileges) keeps the
        // thread's current OS priority; the Win32 value stays recorded.
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), NiceFor(priority_, baseNice_));
    }

    const LPTHREAD_START_ROUTINE start_;
    const LPVOID param_;
    const DWORD id_;
    std::mutex mutex_;
    std::condition_variable resumed_;
    DWORD suspendCount_;
    bool finished_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    int priority_ = THREAD_PRIORITY_NORMAL;
    pid_t tid_ = 0;
    int baseNice_ = 0;
    LevelFd level_;
};

constexpr std::size_t kMinStackSize = std::size_t{8} << 20;
constexpr std::size_t kMaxFreeStacks = 16;

std::size_t PageSize() {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t RoundToPages(std::size_t bytes) {
    return (bytes + PageSize() - 1) / PageSize() * PageSize();
}

// glibc's default (RLIMIT_STACK when that cannot be read), at least
// kMinStackSize.
std::size_t DefaultStackSize() {
    static const std::size_t size = [] {
        std::size_t bytes = 0;
        pthread_attr_t attr;
        if (pthread_getattr_default_np(&attr) == 0) {
            if (pthread_attr_getstacksize(&attr, &bytes) != 0) bytes = 0;
            pthread_attr_destroy(&attr);
        }
        rlimit limit{};
        if (bytes == 0 && getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            bytes = static_cast<std::size_t>(limit.rlim_cur);
        return RoundToPages(std::max(bytes, kMinStackSize));
    }();
    return size;
}

// The stack for a dwStackSize; 0 when no mapping can be that large.
std::size_t StackSizeFor(SIZE_T requested) {
    if (requested > SIZE_MAX / 2) return 0;
    return std::max(DefaultStackSize(), RoundToPages(requested));
}

// One thread's stack: an anonymous private mapping, reserved only (pages
// are committed as the thread touches them), with a PROT_NONE guard page at
// its low end.
class StackMapping {
public:
    StackMapping() = default;
    // Empty when the mapping failed.
    explicit StackMapping(std::size_t stackSize) {
        const std::size_t total = stackSize + PageSize();
        void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = base;
        size_ = total;
        if (mprotect(base_, PageSize(), PROT_NONE) != 0) Unmap();
    }
    StackMapping(StackMapping&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    StackMapping& operator=(StackMapping&& other) noexcept {
        if (this != &other) {
            Unmap();
            base_ = std::exchange(other.base_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~StackMapping() { Unmap(); }

    explicit operator bool() const { return base_ != nullptr; }
    void* Stack() const { return static_cast<char*>(base_) + PageSize(); }
    std::size_t StackSize() const { return size_ - PageSize(); }
    // Leaves the mapping to the process: a thread still runs on it.
    void Abandon() {
        base_ = nullptr;
        size_ = 0;
    }

private:
    void Unmap() {
        if (base_ != nullptr) munmap(base_, size_);
        base_ = nullptr;
        size_ = 0;
    }

    void* base_ = nullptr;
    std::size_t size_ = 0;
};

// A pooled thread and its stack. It travels as the single node of a list:
// from the free list to its thread, at the thread's end to the finished list
// and, once joined, back to the free list, all by splicing, so none of these
// steps allocates.
struct PooledStack {
    pthread_t thread{};
    StackMapping stack;
};
using StackNode = std::list<PooledStack>;

class StackPool {
public:
    struct Taken {
        StackNode node;       // the stack; empty when mapping failed or closed
        bool closed = false;  // the process is ending: no pooled thread
    };

    // A stack of at least size bytes: the smallest free one that fits, after
    // the finished threads that have exited have given theirs back, else a
    // new mapping.
    Taken Take(std::size_t size) {
        Taken taken;
        StackNode done;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                taken.closed = true;
                return taken;
            }
            done.splice(done.end(), finished_);
        }
        // Outside the lock; a thread that has not quite exited stays on the
        // finished list for the next one.
        StackNode joined;
        for (auto it = done.begin(); it != done.end();) {
            const auto next = std::next(it);
            if (pthread_tryjoin_np(it->thread, nullptr) == 0) joined.splice(joined.end(), done, it);
            it = next;
        }
        StackNode surplus;  // unmapped after the lock
        {
            std::lock_guard lock(mutex_);
            free_.splice(free_.end(), joined);
            taken.closed = closed_;
            if (closed_) {
                surplus.splice(surplus.end(), free_);
            } else {
                finished_.splice(finished_.end(), done);
                auto best = free_.end();
                for (auto it = free_.begin(); it != free_.end(); ++it) {
                    const std::size_t have = it->stack.StackSize();
                    if (have >= size && (best == free_.end() || have < best->stack.StackSize()))
                        best = it;
                }
                if (best != free_.end()) taken.node.splice(taken.node.end(), free_, best);
                while (free_.size() > kMaxFreeStacks)
                    surplus.splice(surplus.end(), free_, free_.begin());
            }
        }
        if (taken.closed) {
            // Closed meanwhile: nobody else joins these.
            for (auto& thread : done) pthread_join(thread.thread, nullptr);
            return taken;
        }
        if (taken.node.empty()) {
            StackMapping stack(size);
            if (stack) taken.node.emplace_back().stack = std::move(stack);
        }
        return taken;
    }

    // A stack whose thread could not be made.
    void Give(StackNode node) {
        std::lock_guard lock(mutex_);
        if (!closed_ && free_.size() < kMaxFreeStacks) free_.splice(free_.end(), node);
    }

    // The last call of a pooled thread.
    void Finished(StackNode& node) {
        node.front().thread = pthread_self();
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                finished_.splice(finished_.end(), node);
                return;
            }
        }
        // After the close nobody joins: the thread lets itself go and leaves
        // its stack, which it still runs on, to the end of the process.
        pthread_detach(pthread_self());
        node.front().stack.Abandon();
    }

    // At exit: joins the finished threads and unmaps the free stacks. The
    // threads still running are not waited for.
    void Close() {
        StackNode finished;
        StackNode free;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            finished.splice(finished.end(), finished_);
            free.splice(free.end(), free_);
        }
        for (auto& thread : finished) pthread_join(thread.thread, nullptr);
    }

private:
    std::mutex mutex_;
    StackNode free_;
    StackNode finished_;
    bool closed_ = false;
};

// Never destroyed: pooled threads may end while the process exits.
StackPool& Pool() {
    static StackPool* const pool = new StackPool;
    return *pool;
}

// Closes the pool at exit, after the statics made after this one are gone.
struct PoolCloser {
    PoolCloser() = default;
    PoolCloser(const PoolCloser&) = delete;
    PoolCloser& operator=(const PoolCloser&) = delete;
    ~PoolCloser() { Pool().Close(); }
} gPoolCloser;

// What CreateThread hands to its thread.
struct ThreadStart {
    std::shared_ptr<ThreadObject> thread;
    StackNode stack;  // empty: a detached thread on a stack of glibc's
};

void* ThreadEntry(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    {
        // The thread holds its object until it ends, whether or not the
        // handle is still open.
        const std::shared_ptr<ThreadObject> self = std::move(start->thread);
        self->Run();
    }
    if (!start->stack.empty()) Pool().Finished(start->stack);
    return nullptr;
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

DWORD WINAPI GetCurrentThreadId() {
    if (tThreadId == 0) tThreadId = NewThreadId();
    return tThreadId;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) return Fail(ERROR_INVALID_PARAMETER, nullptr);
    const DWORD id = NewThreadId();
    auto thread = std::make_shared<ThreadObject>(lpStartAddress, lpParameter, id,
                                                 (dwCreationFlags & CREATE_SUSPENDED) != 0);
    if (!thread->Valid()) return Fail(ErrorFromErrno(thread->CreateError()), nullptr);

    const std::size_t stackSize = StackSizeFor(dwStackSize);
    if (stackSize == 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    auto start = std::make_unique<ThreadStart>();
    start->thread = thread;
    StackPool::Taken taken = Pool().Take(stackSize);
    if (taken.node.empty() && !taken.closed) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    start->stack = std::move(taken.node);

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        if (start->stack.empty()) {
            rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            if (rc == 0) rc = pthread_attr_setstacksize(&attr, stackSize);
        } else {
            const StackMapping& stack = start->stack.front().stack;
            rc = pthread_attr_setstack(&attr, stack.Stack(), stack.StackSize());
        }
        pthread_t pthread;
        if (rc == 0) rc = pthread_create(&pthread, &attr, ThreadEntry, start.get());
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        if (!start->stack.empty()) Pool().Give(std::move(start->stack));
        // EAGAIN here means out of threads or memory, not a busy device.
        return Fail(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(rc), nullptr);
    }
    start.release();  // the thread's now
    if (lpThreadId != nullptr) *lpThreadId = id;
    return RegisterHandle(std::move(thread));
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
    return WithHandle<ThreadObject>(
        hThread, [](const auto& thread) { return thread->Resume(); }, static_cast<DWORD>(-1));
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    return WithHandle<ThreadObject>(hThread, [&](const auto& thread) {
        if (!IsWin32Priority(nPriority)) return Fail(ERROR_INVALID_PARAMETER);
        thread->SetPriority(nPriority);
        return TRUE;
    });
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    return WithHandle<ThreadObject>(
        hThread, [](const auto& thread) { return thread->Priority(); },
        THREAD_PRIORITY_ERROR_RETURN);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    return WithHandle<ThreadObject>(hThread, [&](const auto& thread) {
        if (lpExitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        *lpExitCode = thread->ExitCode();
        return TRUE;
    });
}
