// Internal to the layer: the event object behind CreateEventA.
#pragma once

#include <memory>
#include <mutex>

#include "platform/win32/src/kernel.h"
#include "platform/win32/src/level_fd.h"

namespace win32impl {

// A waitable event (CreateEventA). Also usable by other parts of the layer
// that need a handle-less waitable signal. Its fd is raised only while a
// waiter polls it, so setting and resetting an event nobody polls costs no
// system call.
class EventObject : public KernelObject {
public:
    EventObject(bool manualReset, bool initialState);
    bool Valid() const { return level_.fd() >= 0; }
    int CreateError() const { return level_.error(); }

    int PollFd() const override { return level_.fd(); }
    bool TryAcquire() override;
    void BeginPoll() override;
    void EndPoll() override;
    std::shared_ptr<WaitSource> Source() override;
    void Set();
    void Reset();
    bool IsSet();
    // The work whose completion sets this event, for waiters to do themselves
    // (a port's pending read). A source that has nothing to do says so in
    // BeginFeed, so a stale one costs a waiter only that call.
    void SetSource(std::weak_ptr<WaitSource> source);

private:
    const bool manualReset_;
    std::mutex mutex_;
    bool signalled_ = false;
    int pollers_ = 0;
    std::weak_ptr<WaitSource> source_;
    LevelFd level_;
};

}  // namespace win32impl
