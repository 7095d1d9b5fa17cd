// The guest side of the bench's control line: a request to the host, which
// plays the device behind the port under test (tests/drivers/bench_host.py).
#pragma once

#include <string>

namespace bench {

// Sends one request line and gives the host's answer line.
std::string Request(const std::string& line);

}  // namespace bench
