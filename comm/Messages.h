// The messages between TComm32 and its worker threads.
#pragma once

#include "platform/win32/win32.h"

inline constexpr UINT WM_COMM_RECEIVE = WM_USER + 1;  // to the notification window
inline constexpr UINT WM_COMM_HANGUP = WM_USER + 2;   // to the notification window
inline constexpr UINT WM_COMM_WRITE = WM_USER + 1;    // thread message to TWriteThread

// Set above the low 16 bits of a WM_COMM_RECEIVE wParam when the buffer holds
// a line-error report of the receive thread rather than received bytes.
inline constexpr WPARAM COMM_RECEIVE_LINE_ERROR = WPARAM(1) << 16;
