// projector-cli's exit statuses, in one place: the program's, a port's and
// a plan step's.
#pragma once

namespace cli {

inline constexpr int kExitOk = 0;             // every reply held what it should
inline constexpr int kExitLinkError = 1;      // the port or the link failed
inline constexpr int kExitUsage = 2;          // bad arguments, or a file that cannot serve
inline constexpr int kExitNoReply = 3;        // a reply did not come
inline constexpr int kExitUnexpected = 4;     // a reply came, not the one expected
inline constexpr int kExitInterrupted = 130;  // Ctrl-C, SIGTERM, SIGHUP, closed output

}  // namespace cli
