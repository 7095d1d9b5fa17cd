// Small readers of the files Linux describes its devices with (sysfs, /proc,
// /dev links), shared by the port list and the USB adapter lines.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace cli::sysfiles {

// The first line of a file; empty when it cannot be read.
inline std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The path with every link resolved; empty when it does not exist.
inline std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

}  // namespace cli::sysfiles
