// TComponent, TThread and the hidden utility windows.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/vcl/vcl.h"

// ---- TComponent --------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    if (FOwner) FOwner->Insert(this);
}

TComponent::~TComponent() {
    // Owned components go first, the last inserted first. Each is detached
    // before its destruction so that it does not remove itself again.
    while (!FComponents.empty()) {
        TComponent* child = FComponents.back();
        FComponents.pop_back();
        child->FOwner = nullptr;
        delete child;
    }
    if (FOwner) FOwner->Remove(this);
}

void TComponent::Insert(TComponent* child) { FComponents.push_back(child); }

void TComponent::Remove(TComponent* child) {
    auto it = std::find(FComponents.begin(), FComponents.end(), child);
    if (it != FComponents.end()) FComponents.erase(it);
}

// ---- TThread -----------------------------------------------------------------

namespace {

// "error <code>" plus the system's text for it, without the line end.
std::string SystemErrorText(DWORD code) {
    std::string text = "error " + std::to_string(code);
    char* message = nullptr;
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                       0, reinterpret_cast<LPSTR>(&message), 1, nullptr) != 0 &&
        message) {
        std::string system = message;
        while (!system.empty() && (system.back() == '\n' || system.back() == '\r'))
            system.pop_back();
        text += ": " + system;
    }
    if (message) LocalFree(message);
    return text;
}

// Keeps an exception's text; without memory for it the text stays empty.
void KeepText(std::string& to, const char* text) noexcept {
    try {
        to = text;
    } catch (...) {
    }
}

}  // namespace

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {
    // Always made suspended: Execute of the derived class may run only once
    // the object is complete (Resume or AfterConstruction).
    FHandle = CreateThread(nullptr, 0, &TThread::ThreadProc, this, CREATE_SUSPENDED, &FThreadID);
    if (!FHandle) throw Exception("Thread creation error: " + SystemErrorText(GetLastError()));
}

TThread::~TThread() {
    if (!FHandle) return;
    EndThread();
    CloseHandle(FHandle);
}

// The plain pair, so that allocation and release match; the release of a
// whole object goes through the destroying form below.
void* TThread::operator new(std::size_t size) { return ::operator new(size); }
void TThread::operator delete(void* memory) { ::operator delete(memory); }

void TThread::operator delete(TThread* thread, std::destroying_delete_t) {
    // Wait while the whole object still exists, then destroy and free it.
    if (thread->FHandle) thread->EndThread();
    void* whole = dynamic_cast<void*>(thread);
    thread->~TThread();
    ::operator delete(whole);
}

void TThread::EndThread() {
    if (FSuspended) {
        // Never started: let the OS thread go without running Execute, which
        // would otherwise start on an object being released.
        FSkipExecute = true;
        FSuspended = false;
        ResumeThread(FHandle);
    }
    FTerminated = true;
    WaitForSingleObject(FHandle, INFINITE);
}

void TThread::AfterConstruction() {
    if (!FCreateSuspended) Resume();
}

void TThread::Resume() {
    if (!FSuspended) return;
    FSuspended = false;
    ResumeThread(FHandle);
}

DWORD TThread::WaitFor() {
    if (FSuspended) throw Exception("Cannot wait for a thread that was never started");
    WaitForSingleObject(FHandle, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(FHandle, &code);
    return code;
}

int TThread::Priority() const { return GetThreadPriority(FHandle); }

void TThread::SetPriority(int value) { SetThreadPriority(FHandle, value); }

const std::string& TThread::FatalException() const {
    static const std::string none;
    return Finished() ? FFatalException : none;
}

DWORD WINAPI TThread::ThreadProc(LPVOID self) {
    auto* thread = static_cast<TThread*>(self);
    DWORD code = 0;
    if (!thread->FSkipExecute) {
        // The thread's edge: nothing thrown by Execute may end the process.
        try {
            thread->Execute();
        } catch (const std::exception& e) {
            code = 1;
            KeepText(thread->FFatalException, e.what());
        } catch (...) {
            code = 1;
            KeepText(thread->FFatalException, "Exception of unknown type");
        }
    }
    thread->FFinished.store(true, std::memory_order_release);
    return code;
}

// ---- Hidden utility windows --------------------------------------------------

namespace {

constexpr const char* kUtilWindowClass = "TUtilWindow";

// What GWLP_USERDATA of a utility window points to. Shared so that a method
// that deallocates its own window finishes its call on a live object.
using MethodHolder = std::shared_ptr<TWndMethod>;

LRESULT CALLBACK UtilWndProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto* holder = reinterpret_cast<MethodHolder*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    if (!holder || !*holder || !**holder) return DefWindowProcA(hWnd, Msg, wParam, lParam);
    MethodHolder method = *holder;
    if (Msg == WM_DESTROY) {
        // Destroyed other than by DeallocateHWnd (DefWindowProcA closing
        // it): this is the method's last message, and its holder goes now.
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
        delete holder;
    }
    TMessage message{Msg, wParam, lParam, 0};
    (*method)(message);
    return message.Result;
}

void RegisterUtilWindowClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &UtilWndProc;
        wc.lpszClassName = kUtilWindowClass;
        if (RegisterClassA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            throw Exception("Cannot register the utility window class: " +
                            SystemErrorText(GetLastError()));
    });
}

}  // namespace

HWND AllocateHWnd(TWndMethod Method) {
    RegisterUtilWindowClass();
    HWND wnd = CreateWindowExA(0, kUtilWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
    if (!wnd) throw Exception("Cannot create a utility window: " + SystemErrorText(GetLastError()));
    auto holder = std::make_unique<MethodHolder>(std::make_shared<TWndMethod>(std::move(Method)));
    SetWindowLongPtrA(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(holder.release()));
    return wnd;
}

void DeallocateHWnd(HWND Wnd) {
    auto* holder = reinterpret_cast<MethodHolder*>(GetWindowLongPtrA(Wnd, GWLP_USERDATA));
    if (holder) SetWindowLongPtrA(Wnd, GWLP_USERDATA, 0);
    DestroyWindow(Wnd);
    delete holder;
}
