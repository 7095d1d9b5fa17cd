// Internal to the layer: a regular file opened with CreateFileA.
#pragma once

#include <mutex>

#include "platform/win32/src/file_object.h"

namespace win32impl {

// Reads and writes are synchronous: an OVERLAPPED record only gives the
// offset and takes the result, and there is never an operation to wait for
// or cancel.
class DiskFile : public FileObject {
public:
    explicit DiskFile(int fd) : fd_(fd) {}
    ~DiskFile() override;
    void OnClose() override;

    DWORD Type() const override { return FILE_TYPE_DISK; }
    BOOL Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) override;
    BOOL Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) override;
    BOOL GetResult(OVERLAPPED* ov, DWORD* count, BOOL wait) override;
    BOOL Cancel(const OVERLAPPED* ov, DWORD thread) override;

private:
    std::mutex mutex_;
    int fd_;
};

}  // namespace win32impl
