// Threads: CreateThread over detached pthreads, thread ids, priorities.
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
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>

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

void* ThreadEntry(void* arg) {
    // The thread holds its object until it ends, whether or not the handle
    // is still open.
    std::shared_ptr<ThreadObject> self(
        std::move(*static_cast<std::shared_ptr<ThreadObject>*>(arg)));
    delete static_cast<std::shared_ptr<ThreadObject>*>(arg);
    self->Run();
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

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
        SIZE_T size = std::max<SIZE_T>(dwStackSize, PTHREAD_STACK_MIN);
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    auto* arg = new std::shared_ptr<ThreadObject>(thread);
    pthread_t pthread;
    const int rc = pthread_create(&pthread, &attr, ThreadEntry, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        // EAGAIN here means out of threads or memory, not a busy device.
        return Fail(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(rc), nullptr);
    }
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
