// What Linux tells about a USB serial adapter: its stable name under
// /dev/serial/by-id and the USB device's ids, maker, product and serial
// number from sysfs. Linux only (UsbInfo_linux.cpp).
#pragma once

#include <string>
#include <vector>

namespace cli {

// Lines about the adapter behind device path (nothing for other devices):
// "by-id: /dev/serial/by-id/usb-...", "USB 0403:6001 FTDI FT232R USB UART,
// serial A50285BI". The roots can be moved for tests.
std::vector<std::string> UsbDetails(const std::string& path, const std::string& sysRoot = "/sys",
                                    const std::string& byIdDir = "/dev/serial/by-id");

}  // namespace cli
