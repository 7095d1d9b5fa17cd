// The bound of a child program's start-up.
#pragma once

#include <chrono>

namespace testutil {

// Up to a child program's first sign of life (its first line, its first byte
// on the line): generous, since under Wine or a sanitizer on a busy machine a
// start can take many seconds. Deadlines of what the program does then count
// from that sign, each with its own bound.
constexpr std::chrono::seconds kStartupBound{120};

}  // namespace testutil
