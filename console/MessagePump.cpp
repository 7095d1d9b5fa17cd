/*
 * Empties the thread's Win32 queue in bounded rounds, started by a socket notifier where Qt's loop
 * does not dispatch it.
 */
#include "console/MessagePump.h"

#include <QSocketNotifier>

#include "console/Guard.h"
#include "platform/win32/win32.h"
#if !defined(_WIN32)
#include "platform/win32/win32ext.h"
#endif

namespace console {

namespace {
constexpr int kMessagesPerRound = 256;
}

TMessagePump::TMessagePump() {
#if !defined(_WIN32)
    // The queue is readable as an fd; on Windows Qt's own loop dispatches.
    FNotifier = std::make_unique<QSocketNotifier>(win32ext::MessageQueueFd(),
                                                  QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [] { Pump(); });
#endif
}

// Defined here because the unique_ptr needs the complete QSocketNotifier to delete it.
TMessagePump::~TMessagePump() = default;

void TMessagePump::Pump() {
    MSG msg;
    // Guarded one by one, so a throwing dispatch does not stop the round.
    for (int i = 0; i < kMessagesPerRound && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
        Guarded([&] { DispatchMessageA(&msg); });
}

}  // namespace console
