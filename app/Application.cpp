/*
 * Ties the main window's life to the Qt event loop and shows exceptions from handlers in an error
 * box; without CreateForm first, Run returns 0 at once.
 */
#include "app/Application.h"

#include "console/Guard.h"
#include "console/Unit1.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    console::SetExceptionHandler([this](const QString& Message) { ShowException(Message); });
}

TApplication::~TApplication() {
    // The window goes while the exception handler is still set and the Qt application still
    // exists.
    FMainForm.reset();
    console::SetExceptionHandler(nullptr);
}

void TApplication::CreateForm() { FMainForm = std::make_unique<TForm1>(); }

int TApplication::Run() {
    int result = 0;
    if (FMainForm) {
        FMainForm->show();
        result = exec();
    }
    FMainForm.reset();
    return result;
}

void TApplication::ShowException(const QString& Message) {
    // While reset() destroys the window the pointer is already null, so the box then has no
    // parent.
    console::ShowErrorBox(Message,
                          FMainForm && FMainForm->isVisible() ? FMainForm.get() : nullptr);
}

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
    // Stays false if a handler throws, since the assignment is then skipped.
    bool result = false;
    console::Guarded([&] { result = QApplication::notify(Receiver, Event); });
    // Closing the main window ends the message loop (a tool window does not
    // count as the last window for Qt).
    if (Event->type() == QEvent::Close && Event->isAccepted() && FMainForm &&
        Receiver == FMainForm.get())
        quit();
    return result;
}
