// The USB adapter's lines of --list, read from a sysfs and /dev/serial/by-id
// laid out as Linux has them, in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/projector-cli/UsbInfo.h"

namespace fs = std::filesystem;

namespace {

class UsbInfoTest : public testing::Test {
protected:
    void SetUp() override {
        root = fs::path(testing::TempDir()) / ("usb-info-" + std::to_string(getpid()));
        fs::remove_all(root);
        // The USB device with its ids, its interface, and the interface's tty.
        const fs::path usb = root / "sys/devices/pci0000:00/usb1/1-1";
        fs::create_directories(usb / "1-1:1.0/ttyUSB0/tty/ttyUSB0");
        Write(usb / "idVendor", "0403");
        Write(usb / "idProduct", "6001");
        Write(usb / "manufacturer", "FTDI");
        Write(usb / "product", "FT232R USB UART");
        Write(usb / "serial", "A50285BI");
        fs::create_directories(root / "sys/class/tty");
        fs::create_directory_symlink(usb / "1-1:1.0/ttyUSB0/tty/ttyUSB0",
                                     root / "sys/class/tty/ttyUSB0");
        fs::create_directory_symlink(usb / "1-1:1.0/ttyUSB0",
                                     usb / "1-1:1.0/ttyUSB0/tty/ttyUSB0/device");
        // An on-board UART: a tty whose device has no USB ids above it.
        fs::create_directories(root / "sys/devices/platform/serial8250/tty/ttyS0");
        fs::create_directory_symlink(root / "sys/devices/platform/serial8250/tty/ttyS0",
                                     root / "sys/class/tty/ttyS0");
        fs::create_directory_symlink(root / "sys/devices/platform/serial8250",
                                     root / "sys/devices/platform/serial8250/tty/ttyS0/device");
        // The device files and the stable name.
        fs::create_directories(root / "dev/serial/by-id");
        Write(root / "dev/ttyUSB0", "");
        Write(root / "dev/ttyS0", "");
        fs::create_symlink("../../ttyUSB0",
                           root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    }
    void TearDown() override { fs::remove_all(root); }

    static void Write(const fs::path& file, const std::string& line) {
        std::ofstream(file) << line << "\n";
    }

    std::vector<std::string> Details(const fs::path& device) {
        return cli::UsbDetails(device.string(), (root / "sys").string(),
                               (root / "dev/serial/by-id").string());
    }

    fs::path root;
};

TEST_F(UsbInfoTest, AnAdapterShowsItsStableNameAndItsUsbIds) {
    const std::vector<std::string> expected{
        "by-id: " +
            (root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string(),
        "USB 0403:6001 FTDI FT232R USB UART, serial A50285BI",
    };
    EXPECT_EQ(Details(root / "dev/ttyUSB0"), expected);
    // Reached through the stable name, too.
    EXPECT_EQ(Details(root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
              expected);
}

TEST_F(UsbInfoTest, OtherPortsHaveNoUsbLines) {
    EXPECT_TRUE(Details(root / "dev/ttyS0").empty());
    EXPECT_TRUE(Details(root / "dev/no-such-tty").empty());
}

}  // namespace
