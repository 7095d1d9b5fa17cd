// Internal to the layer: serial ports across the network.
//
// "socket://HOST:PORT" is a raw TCP connection to a device server: the bytes
// of the line, nothing else; line settings stay local (GetCommState gives
// what SetCommState set). "rfc2217://HOST:PORT" speaks Telnet with the COM
// port option: SetCommState sends speed, data bits, parity, stop bits, flow
// control and the DTR/RTS lines to the server and succeeds when the server
// answers with the values asked for; GetCommState gives the server's values;
// line errors and breaks the server reports (NOTIFY-LINESTATE) are line
// errors of the port (EV_ERR, ClearCommError); PurgeComm's clears go to the
// server too.
//
// The port is the serial driver of serial_port.cpp on the slave of a private
// pseudo-terminal; a bridge thread moves the bytes between its master and the
// socket (through the Telnet codec for rfc2217). So reads, writes, COMMTIMEOUTS,
// comm events, purge and cancellation are those of a local port, and a lost
// connection is the hang-up of a local port: the bridge ends the pty once the
// bytes received before have reached the driver.
//
// HOST is a name or IPv4 address of letters, digits, '.' and '-', or an IPv6
// address in brackets; PORT is decimal, 1 to 65535; nothing may follow. Only
// TCP is used. The open (name lookup, connection, option negotiation) ends
// within kOpenTimeout.
#pragma once

#include <chrono>
#include <string>

#include "platform/win32/win32.h"

namespace win32impl {

inline constexpr auto kOpenTimeout = std::chrono::seconds(4);
// How long SetCommState waits for the server's answers.
inline constexpr auto kAnswerTimeout = std::chrono::seconds(3);

// CreateFileA of a network port name (win32ext::IsNetworkPortName).
HANDLE OpenNetworkPort(const std::string& name, DWORD flags);

}  // namespace win32impl
