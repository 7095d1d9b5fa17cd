// Internal to the layer: the event object behind CreateEventA.
#pragma once

#include <mutex>

#include "platform/win32/src/kernel.h"
#include "platform/win32/src/level_fd.h"

namespace win32impl {

// A waitable event (CreateEventA). Also usable by other parts of the layer
// that need a handle-less waitable signal.
class EventObject : public KernelObject {
public:
    EventObject(bool manualReset, bool initialState);
    bool Valid() const { return level_.fd() >= 0; }
    int CreateError() const { return level_.error(); }

    int PollFd() const override { return level_.fd(); }
    bool TryAcquire() override;
    void Set();
    void Reset();
    bool IsSet();

private:
    const bool manualReset_;
    std::mutex mutex_;
    bool signalled_ = false;
    LevelFd level_;
};

}  // namespace win32impl
