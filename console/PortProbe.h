// The port probe of the console's start-up: which of the ports 1 to 32 can
// be opened now, by the names the port box lists and the component opens.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace console {

inline constexpr int kFirstProbedPort = 1;
inline constexpr int kLastProbedPort = 32;

// The name of port Number: "COM" and the number for 1 to 8, the device
// namespace form ("\\.\COM" and the number) above.
std::string PortName(int Number);

// Whether Name opens now as the probe asks: read only, no sharing, an
// existing device. The handle is closed again at once.
bool CanOpenPort(const std::string& Name);

// The names of the ports 1 to 32 that CanOpen accepts, in ascending order.
// Each is asked once; a refusal only leaves its name out.
std::vector<std::string> ProbePorts(
    const std::function<bool(const std::string&)>& CanOpen = CanOpenPort);

}  // namespace console
