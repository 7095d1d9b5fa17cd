// FormatMessageA for system texts: the English texts of every error code the
// layer can produce, each ending in CR LF as the system's own texts do.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32/src/kernel.h"

namespace win32impl {
namespace {

struct SystemText {
    DWORD code;
    const char* text;
};

constexpr SystemText kSystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY,
     "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_OUTOFMEMORY,
     "Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_NOT_READY, "The device is not ready.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for "
     "%2.\r\n"},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request.\r\n"},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state.\r\n"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
    {ERROR_COUNTER_TIMEOUT,
     "A serial I/O operation completed because the timeout period expired.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, "Element not found.\r\n"},
    {ERROR_BAD_DEVICE, "The specified device name is invalid.\r\n"},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle.\r\n"},
    {ERROR_CLASS_ALREADY_EXISTS, "Class already exists.\r\n"},
    {ERROR_CLASS_DOES_NOT_EXIST, "Class does not exist.\r\n"},
    {ERROR_INVALID_THREAD_ID, "Invalid thread identifier.\r\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND,
     "The specified resource language ID cannot be found in the image file.\r\n"},
    {ERROR_BAD_NETPATH, "The network path was not found.\r\n"},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection.\r\n"},
    {ERROR_NETWORK_UNREACHABLE,
     "The network location cannot be reached. For information about network troubleshooting, "
     "see Windows Help.\r\n"},
    {ERROR_HOST_UNREACHABLE,
     "The network location cannot be reached. For information about network troubleshooting, "
     "see Windows Help.\r\n"},
};

const char* FindSystemText(DWORD code) {
    for (const auto& entry : kSystemTexts)
        if (entry.code == code) return entry.text;
    return nullptr;
}

// The texts exist in English only: neutral, user/system default, English
// (neutral sub-language) and English (US).
bool IsEnglish(DWORD language) {
    switch (language) {
    case 0x0000:  // LANG_NEUTRAL, SUBLANG_NEUTRAL
    case 0x0400:  // user default
    case 0x0800:  // system default
    case 0x0009:  // LANG_ENGLISH, SUBLANG_NEUTRAL
    case 0x0409:  // LANG_ENGLISH, SUBLANG_ENGLISH_US
        return true;
    default:
        return false;
    }
}

constexpr DWORD kMaxWidthMask = 0xFF;

// The low byte of the flags: 0 keeps the text's line ends; 0xFF drops them
// (one line, no final CR LF); n wraps at n characters with CR LF between the
// lines and none after the last.
std::string ApplyWidth(const char* text, DWORD width) {
    std::string flat;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r') continue;
        flat += *p == '\n' ? ' ' : *p;
    }
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    if (width == kMaxWidthMask) return flat;

    std::string out;
    std::size_t lineStart = 0;  // in out
    std::size_t pos = 0;
    while (pos < flat.size()) {
        std::size_t end = flat.find(' ', pos);
        if (end == std::string::npos) end = flat.size();
        const std::string word = flat.substr(pos, end - pos);
        const std::size_t lineLength = out.size() - lineStart;
        if (lineLength > 0 && lineLength + 1 + word.size() > width) {
            out += "\r\n";
            lineStart = out.size();
        } else if (lineLength > 0) {
            out += ' ';
        }
        out += word;
        pos = end + 1;
    }
    return out;
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

// Only FORMAT_MESSAGE_FROM_SYSTEM is served; inserts are never expanded (the
// texts that have markers keep them), so FORMAT_MESSAGE_IGNORE_INSERTS and the
// arguments do not matter. With FORMAT_MESSAGE_ALLOCATE_BUFFER the text goes
// into a LocalAlloc block of at least nSize bytes whose address is stored at
// lpBuffer; otherwise at most nSize bytes, terminator included, are written
// to lpBuffer. The result is the length of the text without its terminator.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list*) {
    (void)lpSource;
    if ((dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0)
        return Fail(ERROR_NOT_SUPPORTED, 0);
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, 0);
    const bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    if (allocate) *reinterpret_cast<char**>(lpBuffer) = nullptr;
    const char* text = FindSystemText(dwMessageId);
    if (text == nullptr) return Fail(ERROR_MR_MID_NOT_FOUND, 0);
    if (!IsEnglish(dwLanguageId)) return Fail(ERROR_RESOURCE_LANG_NOT_FOUND, 0);
    const DWORD width = dwFlags & kMaxWidthMask;
    const std::string message = width == 0 ? std::string(text) : ApplyWidth(text, width);
    const DWORD length = static_cast<DWORD>(message.size());

    if (allocate) {
        const SIZE_T size = std::max<SIZE_T>(static_cast<SIZE_T>(length) + 1, nSize);
        auto* block = static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, size));
        if (block == nullptr) return 0;  // LocalAlloc set the error
        std::memcpy(block, message.c_str(), static_cast<std::size_t>(length) + 1);
        *reinterpret_cast<char**>(lpBuffer) = block;
        return length;
    }
    if (static_cast<std::size_t>(length) + 1 > nSize) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    std::memcpy(lpBuffer, message.c_str(), static_cast<std::size_t>(length) + 1);
    return length;
}
