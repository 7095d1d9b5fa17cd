// Internal to the layer: the readable-while-signalled descriptor behind every
// waitable object.
#pragma once

namespace win32impl {

// A non-blocking eventfd used as a level: readable while raised. Not locked:
// the owner serialises every call but FinishRaise with its own state under
// its own mutex.
//
// The write that raises the level wakes the threads polling it. Made under
// the owner's mutex, the woken thread would often find that mutex still
// held for the rest of the call and sleep once more on it; so a raise can
// be split: BeginRaise under the mutex decides and records it, FinishRaise
// writes after the mutex is released. A Lower that comes in between finds
// nothing to read yet; the level then remembers that a write is owed and
// takes it back when next looked at (Settle), so it stays readable only for
// the short while until then.
class LevelFd {
public:
    LevelFd();  // fd() is -1 and error() holds errno when eventfd failed
    ~LevelFd();
    LevelFd(const LevelFd&) = delete;
    LevelFd& operator=(const LevelFd&) = delete;

    int fd() const { return fd_; }
    int error() const { return error_; }
    void Raise();  // readable from now on (idempotent)
    void Lower();  // not readable from now on (idempotent)
    // Raise in two steps: true when the caller must call FinishRaise once it
    // has released its mutex (exactly once, without the mutex).
    bool BeginRaise();
    void FinishRaise();
    // Takes back a write owed by a Lower that came before it; under the
    // owner's mutex, while the level is meant to be lowered.
    void Settle();

private:
    bool Read();  // false when there was nothing to read

    int fd_ = -1;
    int error_ = 0;
    bool raised_ = false;
    // A raise's write was begun, then lowered before it could be read back:
    // it lands (or landed) with the level meant to be lowered.
    bool owed_ = false;
};

}  // namespace win32impl
