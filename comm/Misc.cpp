// Error texts of the system.

#include "comm/Misc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

WORD MakeLangId(BYTE Primary, BYTE Sub) {
    return static_cast<WORD>((static_cast<unsigned>(Sub) << 10) + Primary);
}

namespace {

// The text that stands in for the system's when FormatMessageA fails.
void FormatFailureText(char* Buffer, std::size_t Size, DWORD ErrorCode, DWORD SecondError) {
    std::snprintf(Buffer, Size, "FormatMessage failed on error %u for the following reason: %u",
                  static_cast<unsigned>(ErrorCode), static_cast<unsigned>(SecondError));
}

// FormatMessageA as the system calls it: English text, allocated by the system.
// On failure gives nullptr and the last error of FormatMessageA in SecondError.
char* SystemText(DWORD ErrorCode, DWORD& SecondError) {
    char* Text = nullptr;
    const DWORD Length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ErrorCode,
        MakeLangId(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&Text), 1, nullptr);
    if (Length == 0) {
        SecondError = GetLastError();
        if (Text) LocalFree(Text);
        return nullptr;
    }
    return Text;
}

}  // namespace

char* FormatLastError(DWORD ErrorCode, char* Buffer, DWORD BufferSize) {
    if (Buffer) {
        // The caller's buffer: at most BufferSize bytes, terminator included.
        if (BufferSize == 0) return nullptr;
        DWORD SecondError = 0;
        if (char* Text = SystemText(ErrorCode, SecondError)) {
            const std::size_t Length = std::min<std::size_t>(std::strlen(Text), BufferSize - 1);
            std::memcpy(Buffer, Text, Length);
            Buffer[Length] = '\0';
            LocalFree(Text);
        } else {
            FormatFailureText(Buffer, BufferSize, ErrorCode, SecondError);
        }
        return Buffer;
    }

    DWORD SecondError = 0;
    if (char* Text = SystemText(ErrorCode, SecondError)) return Text;
    constexpr std::size_t kFallbackSize = 4096;
    auto* Block = static_cast<char*>(LocalAlloc(LPTR, kFallbackSize));
    if (!Block) {
        OutputDebugStringA("Out of memory trying to FormatLastError");
        return nullptr;
    }
    FormatFailureText(Block, kFallbackSize, ErrorCode, SecondError);
    return Block;
}
