// Internal to the layer: the readable-while-signalled descriptor behind every
// waitable object.
#pragma once

namespace win32impl {

// A non-blocking eventfd used as a level: readable while raised. Not locked:
// the owner serialises Raise/Lower with its own state under its own mutex.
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

private:
    int fd_ = -1;
    int error_ = 0;
    bool raised_ = false;
};

}  // namespace win32impl
