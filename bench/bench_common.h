// Small helpers shared by the benchmarks: percentiles, the spread of a figure
// over the runs, and a line that states the machine and its load, so that a
// table can be read against the conditions it was taken in.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Spread {
    double low, median, high;
};

inline Spread SpreadOf(const std::vector<double>& v) {
    if (v.empty()) return {0, 0, 0};
    return {*std::min_element(v.begin(), v.end()), Percentile(v, 0.5),
            *std::max_element(v.begin(), v.end())};
}

// The CPUs this process may run on, e.g. "0-3" under taskset -c 0-3.
inline std::string AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!out.empty()) out += ',';
        out += std::to_string(cpu);
        if (last > cpu) out += '-' + std::to_string(last);
        cpu = last;
    }
    return out;
}

// "15 online CPUs, running on 0-14, load average 1.20 0.80 0.50"
inline std::string Machine() {
    double load[3] = {-1, -1, -1};
    getloadavg(load, 3);
    char line[160];
    std::snprintf(line, sizeof line, "%ld online CPUs, running on %s, load average %.2f %.2f %.2f",
                  sysconf(_SC_NPROCESSORS_ONLN), AllowedCpus().c_str(), load[0], load[1], load[2]);
    return line;
}

inline void PrintMachine(const char* when) { std::printf("%s: %s\n", when, Machine().c_str()); }

}  // namespace bench
