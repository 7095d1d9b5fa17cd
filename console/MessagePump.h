// Joins the thread's Win32 message queue to the Qt event loop: while the
// queue holds messages they are taken and dispatched to their windows, so
// the serial component's notifications run on the GUI thread.
#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace console {

class TMessagePump {
public:
    // Watches the calling thread's queue; create it on the GUI thread after
    // the application object.
    TMessagePump();
    ~TMessagePump();
    TMessagePump(const TMessagePump&) = delete;
    TMessagePump& operator=(const TMessagePump&) = delete;

    // Takes and dispatches what the queue holds now (at most a bounded
    // number, so a flood of posts cannot starve the event loop).
    static void Pump();

private:
    std::unique_ptr<QSocketNotifier> FNotifier;
};

}  // namespace console
