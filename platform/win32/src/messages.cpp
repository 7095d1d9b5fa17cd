// Per-thread message queues, window classes and message-only windows.
//
// A thread gets its queue from its first PeekMessageA, GetMessageA,
// MsgWaitForMultipleObjects, PostMessageA(NULL, ...), PostQuitMessage,
// CreateWindowExA or win32ext::MessageQueueFd. The queue ends with the
// thread (for CreateThread threads just before the thread's handle is
// signalled, for others from a thread_local destructor): its messages are
// discarded, its windows become invalid, and later posts fail.
//
// All windows are hidden message-only windows owned by the creating thread.
// No creation messages are sent; DestroyWindow sends WM_DESTROY to the
// window's procedure before the window goes. HWND values and class atoms are
// never reused.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/src/kernel.h"
#include "platform/win32/src/level_fd.h"
#include "platform/win32/win32ext.h"

namespace win32impl {
namespace {

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

struct MessageQueue {
    explicit MessageQueue(DWORD id) : threadId(id) {}

    // Under mutex: the fd is readable exactly while there is something to take
    // (but for a moment after a post's late raise, which the next look takes
    // back).
    void UpdateLevel() {
        if (!messages.empty() || quitPending) {
            level.Raise();
        } else {
            level.Lower();
            level.Settle();
        }
    }

    const DWORD threadId;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<MSG> messages;
    bool quitPending = false;
    int quitCode = 0;
    bool ended = false;
    LevelFd level;
};

struct Window {
    HWND hwnd = nullptr;
    DWORD ownerThread = 0;
    std::shared_ptr<MessageQueue> queue;
    std::atomic<LONG_PTR> wndProc{0};
    std::atomic<LONG_PTR> userData{0};
    bool alive = true;        // under queue->mutex; posts check it there
    bool destroying = false;  // owner thread only
};

struct WindowClass {
    std::string name;
    ATOM atom = 0;
    WNDPROC proc = nullptr;
};

struct Registry {
    // Shared by the look-ups of every post, taken alone by the changes.
    std::shared_mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    std::unordered_map<std::string, WindowClass> classes;  // by lower-case name
    unsigned nextAtom = 0xC000;
    std::uintptr_t nextHwnd = 0x10000;  // steps of 4, never reused
};

Registry& Reg() {
    static Registry* registry = new Registry;  // never destroyed: used until exit
    return *registry;
}

// The calling thread's queue; the holder ends it when the thread ends.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    bool ended = false;
    ~QueueHolder() { EndCurrentThreadQueue(); }
};
thread_local QueueHolder tQueue;

MessageQueue* CurrentQueue() {
    if (tQueue.queue) return tQueue.queue.get();
    // The thread is ending: no new queue.
    if (tQueue.ended) return Fail(ERROR_INVALID_THREAD_ID, nullptr);
    auto queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
    if (queue->level.fd() < 0) return Fail(ErrorFromErrno(queue->level.error()), nullptr);
    {
        auto& reg = Reg();
        std::lock_guard lock(reg.mutex);
        reg.queues[queue->threadId] = queue;
    }
    tQueue.queue = std::move(queue);
    return tQueue.queue.get();
}

std::shared_ptr<Window> LookupWindow(HWND hwnd) {
    auto& reg = Reg();
    std::shared_lock lock(reg.mutex);
    auto it = reg.windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    return it == reg.windows.end() ? nullptr : it->second;
}

// use(window) when hwnd names a window, else a failure with
// ERROR_INVALID_WINDOW_HANDLE.
template <class Use, class R = BOOL>
R WithWindow(HWND hwnd, Use&& use, R failed = R{}) {
    return IfFound(LookupWindow(hwnd), ERROR_INVALID_WINDOW_HANDLE, std::forward<Use>(use), failed);
}

// use(value) for the window value at index (GWLP_WNDPROC, GWLP_USERDATA);
// other indexes (window extra bytes) are not kept: ERROR_INVALID_PARAMETER.
template <class Use>
LONG_PTR WithWindowLong(HWND hwnd, int index, Use&& use) {
    return WithWindow(
        hwnd,
        [&](const auto& window) -> LONG_PTR {
            switch (index) {
            case GWLP_WNDPROC:
                return use(window->wndProc);
            case GWLP_USERDATA:
                return use(window->userData);
            default:
                return Fail(ERROR_INVALID_PARAMETER, 0);
            }
        },
        LONG_PTR{0});
}

std::string Lower(const char* text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// A class name may be an atom (MAKEINTATOM: a value below 0x10000).
bool IsAtomName(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Under reg.mutex.
WindowClass* FindClassLocked(Registry& reg, LPCSTR name) {
    if (IsAtomName(name)) {
        const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
        for (auto& [key, cls] : reg.classes)
            if (cls.atom == atom) return &cls;
        return nullptr;
    }
    auto it = reg.classes.find(Lower(name));
    return it == reg.classes.end() ? nullptr : &it->second;
}

BOOL Post(MessageQueue& queue, Window* window, UINT msg, WPARAM wParam, LPARAM lParam) {
    bool raise = false;
    {
        std::lock_guard lock(queue.mutex);
        if (window != nullptr && !window->alive) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        if (queue.ended)
            return Fail(window != nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
        if (queue.messages.size() >= win32ext::kMessageQueueLimit)
            return Fail(ERROR_NOT_ENOUGH_QUOTA);
        MSG m{};
        m.hwnd = window != nullptr ? window->hwnd : nullptr;
        m.message = msg;
        m.wParam = wParam;
        m.lParam = lParam;
        m.time = GetTickCount();
        queue.messages.push_back(m);
        raise = queue.level.BeginRaise();
    }
    // The wake-ups once the lock is free, so the woken thread can take it.
    if (raise) queue.level.FinishRaise();
    queue.arrived.notify_all();
    return TRUE;
}

bool InRange(UINT message, UINT min, UINT max) {
    return (min == 0 && max == 0) || (message >= min && message <= max);
}

bool Matches(const MSG& m, HWND filter, UINT min, UINT max) {
    if (filter == kThreadMessagesOnly) {
        if (m.hwnd != nullptr) return false;
    } else if (filter != nullptr && m.hwnd != filter) {
        return false;
    }
    return InRange(m.message, min, max);
}

// Under queue.mutex: takes (or copies) the first message that passes the
// filter; a pending quit comes after every posted message.
bool TakeLocked(MessageQueue& queue, MSG* out, HWND filter, UINT min, UINT max, bool remove) {
    auto it = std::find_if(queue.messages.begin(), queue.messages.end(),
                           [&](const MSG& m) { return Matches(m, filter, min, max); });
    if (it != queue.messages.end()) {
        *out = *it;
        if (remove) {
            queue.messages.erase(it);
            queue.UpdateLevel();
        }
        return true;
    }
    if (queue.quitPending && (filter == nullptr || filter == kThreadMessagesOnly) &&
        InRange(WM_QUIT, min, max)) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = static_cast<WPARAM>(queue.quitCode);
        out->time = GetTickCount();
        if (remove) {
            queue.quitPending = false;
            queue.UpdateLevel();
        }
        return true;
    }
    // A loop that watches the queue's fd (Qt's) looks with PeekMessage until
    // it finds nothing: a post's late raise is taken back here, or the fd
    // would stay readable and wake that loop for ever.
    if (queue.messages.empty() && !queue.quitPending) queue.level.Settle();
    return false;
}

// DestroyWindow of a window that exists.
BOOL Destroy(Window& window) {
    if (window.ownerThread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
    if (window.destroying) return TRUE;  // DestroyWindow from its own WM_DESTROY
    window.destroying = true;
    const HWND hwnd = window.hwnd;
    if (auto proc = reinterpret_cast<WNDPROC>(window.wndProc.load())) proc(hwnd, WM_DESTROY, 0, 0);
    {
        auto& reg = Reg();
        std::lock_guard lock(reg.mutex);
        reg.windows.erase(reinterpret_cast<std::uintptr_t>(hwnd));
    }
    // A post that found the window before it left the table is either
    // refused here or its message is removed with the others.
    MessageQueue& queue = *window.queue;
    std::lock_guard lock(queue.mutex);
    window.alive = false;
    std::erase_if(queue.messages, [&](const MSG& m) { return m.hwnd == hwnd; });
    queue.UpdateLevel();
    return TRUE;
}

// A window filter must name an existing window; NULL and -1 are special.
bool ValidFilter(HWND filter) {
    if (filter == nullptr || filter == kThreadMessagesOnly) return true;
    return LookupWindow(filter) ? true : Fail(ERROR_INVALID_WINDOW_HANDLE, false);
}

}  // namespace

int CurrentQueuePollFd() {
    MessageQueue* queue = CurrentQueue();
    return queue != nullptr ? queue->level.fd() : -1;
}

bool CurrentQueueHasInput() {
    MessageQueue* queue = CurrentQueue();
    if (queue == nullptr) return false;
    std::lock_guard lock(queue->mutex);
    if (!queue->messages.empty() || queue->quitPending) return true;
    queue->level.Settle();
    return false;
}

void EndCurrentThreadQueue() {
    tQueue.ended = true;
    auto queue = std::move(tQueue.queue);
    if (!queue) return;
    std::vector<std::shared_ptr<Window>> windows;
    {
        auto& reg = Reg();
        std::lock_guard lock(reg.mutex);
        reg.queues.erase(queue->threadId);
        for (auto it = reg.windows.begin(); it != reg.windows.end();) {
            if (it->second->ownerThread == queue->threadId) {
                windows.push_back(std::move(it->second));
                it = reg.windows.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::lock_guard lock(queue->mutex);
    queue->ended = true;
    for (auto& window : windows) window->alive = false;
    queue->messages.clear();
    queue->quitPending = false;
    queue->UpdateLevel();
}

}  // namespace win32impl

using namespace win32impl;

int win32ext::MessageQueueFd() { return CurrentQueuePollFd(); }

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg) {
    if (lpMsg == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    MessageQueue* queue = CurrentQueue();
    if (queue == nullptr || !ValidFilter(hWnd)) return FALSE;
    std::lock_guard lock(queue->mutex);
    return TakeLocked(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax,
                      (wRemoveMsg & PM_REMOVE) != 0)
               ? TRUE
               : FALSE;
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) return Fail(ERROR_INVALID_PARAMETER, -1);
    MessageQueue* queue = CurrentQueue();
    if (queue == nullptr || !ValidFilter(hWnd)) return -1;
    std::unique_lock lock(queue->mutex);
    // Woken by every post, so a filter that skips queued messages never spins.
    queue->arrived.wait(
        lock, [&] { return TakeLocked(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true); });
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
    if (lpMsg == nullptr) return Fail(ERROR_INVALID_PARAMETER, 0);
    if (lpMsg->hwnd == nullptr) return 0;  // a thread message has no procedure
    return WithWindow(
        lpMsg->hwnd,
        [&](const auto& window) -> LRESULT {
            // A window procedure runs only on the window's own thread.
            if (window->ownerThread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED, 0);
            auto proc = reinterpret_cast<WNDPROC>(window->wndProc.load());
            if (proc == nullptr) return 0;
            return proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
        },
        LRESULT{0});
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr) {
        MessageQueue* queue = CurrentQueue();
        return queue != nullptr ? Post(*queue, nullptr, Msg, wParam, lParam) : FALSE;
    }
    return WithWindow(hWnd, [&](const auto& window) {
        return Post(*window->queue, window.get(), Msg, wParam, lParam);
    });
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<MessageQueue> queue;
    {
        auto& reg = Reg();
        std::shared_lock lock(reg.mutex);
        auto it = reg.queues.find(idThread);
        if (it != reg.queues.end()) queue = it->second;
    }
    if (!queue) return Fail(ERROR_INVALID_THREAD_ID);
    return Post(*queue, nullptr, Msg, wParam, lParam);
}

void WINAPI PostQuitMessage(int nExitCode) {
    MessageQueue* queue = CurrentQueue();
    if (queue == nullptr) return;
    std::lock_guard lock(queue->mutex);
    queue->quitPending = true;
    queue->quitCode = nExitCode;
    queue->UpdateLevel();
    queue->arrived.notify_all();
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    // As on Windows, closing a window destroys it; nothing else needs an
    // answer other than 0 here.
    if (Msg == WM_CLOSE) DestroyWindow(hWnd);
    return 0;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass) {
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr ||
        IsAtomName(lpWndClass->lpszClassName) || lpWndClass->lpszClassName[0] == '\0' ||
        lpWndClass->lpfnWndProc == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, 0);
    auto& reg = Reg();
    std::lock_guard lock(reg.mutex);
    std::string key = Lower(lpWndClass->lpszClassName);
    if (reg.classes.count(key) != 0) return Fail(ERROR_CLASS_ALREADY_EXISTS, 0);
    if (reg.nextAtom > 0xFFFF) return Fail(ERROR_NOT_ENOUGH_MEMORY, 0);
    WindowClass cls;
    cls.name = lpWndClass->lpszClassName;
    cls.atom = static_cast<ATOM>(reg.nextAtom++);
    cls.proc = lpWndClass->lpfnWndProc;
    const ATOM atom = cls.atom;
    reg.classes.emplace(std::move(key), std::move(cls));
    return atom;
}

// Windows made from a class keep its procedure when the class goes.
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE) {
    if (lpClassName == nullptr) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    auto& reg = Reg();
    std::lock_guard lock(reg.mutex);
    WindowClass* cls = FindClassLocked(reg, lpClassName);
    if (cls == nullptr) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    reg.classes.erase(Lower(cls->name.c_str()));
    return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR, DWORD, int, int, int, int,
                            HWND hWndParent, HMENU, HINSTANCE, LPVOID) {
    if (lpClassName == nullptr) return Fail(ERROR_CLASS_DOES_NOT_EXIST, nullptr);
    if (hWndParent != nullptr && hWndParent != HWND_MESSAGE && !LookupWindow(hWndParent))
        return Fail(ERROR_INVALID_WINDOW_HANDLE, nullptr);
    MessageQueue* queue = CurrentQueue();
    if (queue == nullptr) return nullptr;
    auto window = std::make_shared<Window>();
    window->ownerThread = queue->threadId;
    window->queue = tQueue.queue;
    auto& reg = Reg();
    std::lock_guard lock(reg.mutex);
    WindowClass* cls = FindClassLocked(reg, lpClassName);
    if (cls == nullptr) return Fail(ERROR_CLASS_DOES_NOT_EXIST, nullptr);
    window->wndProc.store(reinterpret_cast<LONG_PTR>(cls->proc));
    const std::uintptr_t value = reg.nextHwnd;
    reg.nextHwnd += 4;
    window->hwnd = reinterpret_cast<HWND>(value);
    reg.windows.emplace(value, window);
    return window->hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    return WithWindow(hWnd, [](const auto& window) { return Destroy(*window); });
}

BOOL WINAPI IsWindow(HWND hWnd) { return LookupWindow(hWnd) ? TRUE : FALSE; }

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    return WithWindowLong(hWnd, nIndex, [&](auto& value) { return value.exchange(dwNewLong); });
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
    return WithWindowLong(hWnd, nIndex, [](auto& value) { return value.load(); });
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    return WithWindow(
        hWnd,
        [&](const auto& window) {
            if (lpdwProcessId != nullptr) *lpdwProcessId = static_cast<DWORD>(getpid());
            return window->ownerThread;
        },
        DWORD{0});
}
