// Error texts of the system.
#pragma once

#include "platform/win32/win32.h"

// 16-bit language identifier: Sub shifted left by 10 bits, plus Primary.
WORD MakeLangId(BYTE Primary, BYTE Sub);

// The English system text for ErrorCode, allocated with LocalAlloc (the caller
// releases it with LocalFree), or a fall-back text when the system has none;
// nullptr when memory is exhausted. With a Buffer, at most BufferSize bytes
// (terminator included) are written into it and Buffer is returned.
char* FormatLastError(DWORD ErrorCode, char* Buffer = nullptr, DWORD BufferSize = 0);
