/*
 * Transfers bytes synchronously on a POSIX descriptor, with one mutex serialising reads, writes
 * and OnClose. Given an OVERLAPPED, a transfer uses that record's offset and leaves the file
 * position alone; without one it uses and advances the position. The outcome is in the record
 * before a successful call returns, so GetResult just reads it back.
 */
#include "platform/win32/src/disk_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace win32impl {
namespace {

off_t Offset(const OVERLAPPED& ov) {
    // Widened to 64 bits first, as a 32-bit value can't be shifted by 32: OffsetHigh 1 with Offset
    // 0x10 gives 0x100000010.
    return static_cast<off_t>((std::uint64_t{ov.OffsetHigh} << 32) | ov.Offset);
}

}  // namespace

DiskFile::~DiskFile() {
    if (fd_ >= 0) ::close(fd_);
}

void DiskFile::OnClose() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    // Makes later reads and writes fail with ERROR_INVALID_HANDLE, and keeps the destructor from
    // closing a number the system may have reused.
    fd_ = -1;
}

BOOL DiskFile::Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && count > 0) return Fail(ERROR_INVALID_PARAMETER);
    ssize_t n;
    do {
        n = ov != nullptr ? ::pread(fd_, buffer, count, Offset(*ov)) : ::read(fd_, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(ErrorFromErrno(errno));
    if (done != nullptr) *done = static_cast<DWORD>(n);
    if (ov != nullptr) CompleteOverlapped(ov, 0, static_cast<ULONG_PTR>(n));
    return TRUE;
}

BOOL DiskFile::Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && count > 0) return Fail(ERROR_INVALID_PARAMETER);
    std::size_t written = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    off_t offset = ov != nullptr ? Offset(*ov) : 0;
    // A short write is carried on: if 60 of 100 bytes were taken, the next round passes the last
    // 40, at an offset 60 higher.
    while (written < count) {
        const ssize_t n = ov != nullptr ? ::pwrite(fd_, bytes + written, count - written, offset)
                                        : ::write(fd_, bytes + written, count - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ErrorFromErrno(errno));
        }
        written += static_cast<std::size_t>(n);
        offset += n;
    }
    if (done != nullptr) *done = static_cast<DWORD>(written);
    if (ov != nullptr) CompleteOverlapped(ov, 0, written);
    return TRUE;
}

// The operation ended before its call returned.
BOOL DiskFile::GetResult(OVERLAPPED* ov, DWORD* count, BOOL) {
    if (ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return OverlappedResult(*ov, count);
}

BOOL DiskFile::Cancel(const OVERLAPPED*, DWORD) { return Fail(ERROR_NOT_FOUND); }

}  // namespace win32impl
