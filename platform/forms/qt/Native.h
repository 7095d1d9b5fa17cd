// The Qt backend's side of the components: which widget each one is.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "platform/forms/Forms.h"

class QSocketNotifier;

struct TControl::TNative {
    QPointer<QWidget> Widget;
    // A combo box's typing delay: runs while a typed change waits.
    QPointer<QTimer> Typing;
};

// The form's window: asks OnCloseQuery before it closes.
class TFormWidget : public QWidget {
public:
    explicit TFormWidget(TForm* Form) : FForm(Form) {}

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    TForm* FForm;
};

struct TForm::TNative {
    std::unique_ptr<TFormWidget> Widget;
    bool ToolWindow = false;
    bool StayOnTop = false;
};

// The Qt application: every event passes the handler edge, and the main
// form's close ends the loop (a tool window does not count as the last
// window for Qt).
class TQtApplication : public QApplication {
public:
    TQtApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* Receiver, QEvent* Event) override;
};

struct TApplication::TNative {
    std::unique_ptr<TQtApplication> App;
    std::unique_ptr<QSocketNotifier> Pump;
};

namespace FormsQt {
// Takes and dispatches what the thread's Win32 queue holds now (a bounded
// number, so a flood of posts cannot starve the event loop).
void PumpMessages();
}  // namespace FormsQt
