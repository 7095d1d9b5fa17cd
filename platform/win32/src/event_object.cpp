#include "platform/win32/src/event_object.h"

namespace win32impl {

EventObject::EventObject(bool manualReset, bool initialState) : manualReset_(manualReset) {
    if (initialState) Set();
}

bool EventObject::TryAcquire() {
    std::lock_guard lock(mutex_);
    if (!signalled_) return false;
    if (!manualReset_) {
        signalled_ = false;
        level_.Lower();
    }
    return true;
}

void EventObject::Set() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    level_.Raise();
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
