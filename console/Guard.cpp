/*
 * Routes each reported exception message to the one installed handler, or to a modal error box
 * while none is set.
 */
#include "console/Guard.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdio>
#include <utility>

namespace console {

namespace {
// Built on first use, so it exists even for a call made during static initialisation.
TExceptionHandler& InstalledHandler() {
    static TExceptionHandler handler;
    return handler;
}
}  // namespace

TExceptionHandler SetExceptionHandler(TExceptionHandler Handler) {
    return std::exchange(InstalledHandler(), std::move(Handler));
}

void HandleException(const QString& Message) noexcept {
    try {
        if (const auto& handler = InstalledHandler())
            handler(Message);
        else
            ShowErrorBox(Message);
    } catch (...) {
        // The report itself failed: keep at least the text.
        std::fprintf(stderr, "%s\n", Message.toUtf8().constData());
    }
}

// Drops only the last suffix: "a.b.exe" gives "a.b".
QString ProgramName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void ShowErrorBox(const QString& Message, QWidget* Parent) {
    QMessageBox box(QMessageBox::Critical, ProgramName(), Message, QMessageBox::Ok,
                    Parent ? Parent : QApplication::activeWindow());
    // Left to guess, Qt would render a message that looks like HTML as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace console
