// A temporary file for a test: a name of its own, its contents, its lines.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// A file name of its own for each call, removed by the destructor.
class TempFile {
public:
    explicit TempFile(const std::string& tag) {
        static std::atomic<int> counter{0};
        path = (std::filesystem::temp_directory_path() /
                ("test-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                 ".log"))
                   .string();
        std::remove(path.c_str());
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string Contents() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The entries of a trace file: each ends in CR LF.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const std::string all = Contents();
        std::size_t pos = 0;
        while (pos < all.size()) {
            const std::size_t end = all.find("\r\n", pos);
            if (end == std::string::npos) {
                lines.push_back(all.substr(pos) + "<no CR LF>");
                break;
            }
            lines.push_back(all.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }
    std::string path;
};

}  // namespace testutil
