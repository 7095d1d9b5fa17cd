// The text the link shows for a system error code, taken from FormatMessageA
// itself (English, as the link asks for it) or, on a system without English
// texts, the link's fall-back text: so that the tests hold on any Windows,
// whose wording is its own, and under Wine.
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace linktest {

inline std::string SystemText(DWORD code) {
    char* text = nullptr;
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                       0x0409, reinterpret_cast<LPSTR>(&text), 1, nullptr) == 0) {
        const DWORD second = GetLastError();
        if (text) LocalFree(text);
        return "FormatMessage failed on error " + std::to_string(code) +
               " for the following reason: " + std::to_string(second);
    }
    std::string result = text;
    LocalFree(text);
    return result;
}

}  // namespace linktest
