/*
 * Holds the event's state in signalled_, under the mutex, and uses level_ merely to wake pollers.
 * A readable descriptor is thus a hint. TryAcquire decides, since another waiter may have taken
 * the signal first.
 */
#include "platform/win32/src/event_object.h"

namespace win32impl {

EventObject::EventObject(bool manualReset, bool initialState)
    : manualReset_(manualReset), signalled_(initialState) {}

bool EventObject::TryAcquire() {
    std::lock_guard lock(mutex_);
    if (!signalled_) return false;
    if (!manualReset_) {
        // Cleared under the lock that tested it, so one Set lets a single waiter through.
        signalled_ = false;
        level_.Lower();
    }
    return true;
}

void EventObject::BeginPoll() {
    std::lock_guard lock(mutex_);
    ++pollers_;
    // Set leaves the descriptor alone while pollers_ is 0, so an earlier signal must be shown
    // here, or the poll would sleep through it.
    if (signalled_)
        level_.Raise();
    else
        level_.Settle();
}

void EventObject::EndPoll() {
    std::lock_guard lock(mutex_);
    --pollers_;
}

std::shared_ptr<WaitSource> EventObject::Source() {
    std::lock_guard lock(mutex_);
    return source_.lock();
}

void EventObject::SetSource(std::weak_ptr<WaitSource> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

void EventObject::Set() {
    bool raise = false;
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        raise = pollers_ > 0 && level_.BeginRaise();
    }
    // The wake-up once the lock is free, so the woken waiter can take it.
    if (raise) level_.FinishRaise();
}

void EventObject::Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
    level_.Lower();
}

bool EventObject::IsSet() {
    std::lock_guard lock(mutex_);
    return signalled_;
}

}  // namespace win32impl
