// The application object: the Qt application, the join of the Win32 message
// queue to its event loop, the main window and the error box for exceptions
// that leave a handler.
#pragma once

#include <QApplication>

#include <memory>

#include "console/MessagePump.h"

class TForm1;

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Creates the main window (its FormCreate runs inside).
    void CreateForm();
    // Shows the main window and runs the message loop until it closes; then
    // destroys the window, which closes the port and ends the link's threads.
    int Run();

    // Shows Message in the error box; the program goes on.
    void ShowException(const QString& Message);

    // Last line of defence: an exception that still reaches the event loop.
    bool notify(QObject* Receiver, QEvent* Event) override;

private:
    console::TMessagePump FMessagePump;
    std::unique_ptr<TForm1> FMainForm;
};
