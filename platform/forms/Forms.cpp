// The parts of the components that are the same on every backend.
#include "platform/forms/Forms.h"

#include <cstdio>

// Runs control and form events under a guard and routes what they throw to the installed handler,
// the application or the plain error box.
TApplication* Application = nullptr;

// Exact, case-sensitive match; the first of duplicates wins.
int TStrings::IndexOf(const std::string& S) const {
    for (int i = 0; i < Count(); ++i)
        if (Strings(i) == S) return i;
    return -1;
}

void TControl::SetName(std::string Value) { FName = std::move(Value); }

void TButton::Click() {
    if (FOnClick) Forms::Guarded([&] { FOnClick(this); });
}

void TComboBox::Change() {
    if (FOnChange) Forms::Guarded([&] { FOnChange(this); });
}

void TForm::ReleaseControls() {
    // ~TControl erases itself from FControls only while FForm is set, so nulling it keeps later
    // destructors off the dead form.
    for (TControl* control : FControls) control->FForm = nullptr;
    FControls.clear();
}

bool TForm::CloseQuery() {
    // Stands when no handler is set, or when one throws before changing it.
    bool canClose = true;
    if (FOnCloseQuery) Forms::Guarded([&] { FOnCloseQuery(this, canClose); });
    return canClose;
}

namespace Forms {

namespace {
TExceptionHandler& InstalledHandler() {
    static TExceptionHandler handler;
    return handler;
}
}  // namespace

TExceptionHandler SetExceptionHandler(TExceptionHandler Handler) {
    return std::exchange(InstalledHandler(), std::move(Handler));
}

void HandleException(const std::string& Message) noexcept {
    // Nothing may escape: this function and Guarded are noexcept, so a throw would terminate the
    // program.
    try {
        if (const auto& handler = InstalledHandler())
            handler(Message);
        else if (Application)
            Application->ShowException(Message);
        else
            ShowErrorBox(Message);
    } catch (...) {
        // The report itself failed: keep at least the text.
        std::fprintf(stderr, "%s\n", Message.c_str());
    }
}

}  // namespace Forms
