/*
 * Describes the USB adapter behind a device path by following links in the file system. The path
 * is resolved first, then compared with the targets of the by-id links, and its last component is
 * looked up under sysfs to find the USB device. Either part may yield nothing without affecting
 * the other.
 */
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "tools/projector-cli/SysFiles_linux.h"
#include "tools/projector-cli/UsbInfo.h"

namespace cli {

namespace {

using sysfiles::ReadLine;
using sysfiles::RealPath;

}  // namespace

std::vector<std::string> UsbDetails(const std::string& path, const std::string& sysRoot,
                                    const std::string& byIdDir) {
    std::vector<std::string> lines;
    const std::string real = RealPath(path);
    if (real.empty()) return lines;
    if (DIR* dir = ::opendir(byIdDir.c_str())) {
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string link = byIdDir + "/" + e->d_name;
            // Both sides are fully resolved, so a path that is itself a by-id link matches too.
            if (RealPath(link) == real) names.push_back("by-id: " + link);
        }
        ::closedir(dir);
        // readdir promises no order; sorting keeps the output stable.
        std::sort(names.begin(), names.end());
        lines.insert(lines.end(), names.begin(), names.end());
    }
    const std::string name = real.substr(real.rfind('/') + 1);
    // The root is resolved as well, since the climb below compares its length with that of a
    // resolved path.
    const std::string top = RealPath(sysRoot);
    std::string dev = RealPath(sysRoot + "/class/tty/" + name + "/device");
    // Up from the tty's device to the USB device that carries the ids, not
    // above the sysfs root.
    while (dev.size() > top.size() && ::access((dev + "/idVendor").c_str(), R_OK) != 0)
        dev.resize(dev.rfind('/'));
    // False when the tty has no device entry (dev is empty) or the climb reached the root without
    // finding ids.
    if (dev.size() > top.size()) {
        std::string usb = "USB " + ReadLine(dev + "/idVendor") + ":" + ReadLine(dev + "/idProduct");
        // Attributes that are absent or empty read as empty and are left out.
        for (const char* field : {"manufacturer", "product"}) {
            const std::string value = ReadLine(dev + "/" + field);
            if (!value.empty()) usb += " " + value;
        }
        const std::string serial = ReadLine(dev + "/serial");
        if (!serial.empty()) usb += ", serial " + serial;
        lines.push_back(usb);
    }
    return lines;
}

}  // namespace cli
