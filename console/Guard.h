// The edge of every handler: an exception that leaves a control handler, the
// window's creation or a receive notification is caught here and reported,
// so it never unwinds through the toolkit's frames and the program goes on.
#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <utility>

class QWidget;

namespace console {

// Receives the message text (UTF-8 decoded) of an exception that left a
// handler. Installed by the application object; must not throw.
using TExceptionHandler = std::function<void(const QString& Message)>;

// Installs Handler; an empty handler restores the default, which shows the
// error box. Returns the handler that was installed before.
TExceptionHandler SetExceptionHandler(TExceptionHandler Handler);

// Reports one exception through the installed handler.
void HandleException(const QString& Message) noexcept;

// The error box: critical icon, one OK button, titled with the program name,
// the message as plain text; modal over Parent (by default the active window).
void ShowErrorBox(const QString& Message, QWidget* Parent = nullptr);

// The program file's name without its extension: the title of every dialog.
QString ProgramName();

// Runs Handler and catches whatever leaves it.
template <class F>
void Guarded(F&& Handler) noexcept {
    try {
        std::forward<F>(Handler)();
    } catch (const std::exception& e) {
        HandleException(QString::fromUtf8(e.what()));
    } catch (...) {
        HandleException(QStringLiteral("Unknown exception."));
    }
}

}  // namespace console
