// Finding a bridge's serial number in a sysfs tree built for the test.
#include "server/DeviceSerial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/ScratchFolder.h"

namespace ombrix::server {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// /sys with one FTDI bridge (ttyUSB0, serial FT5XK2QA), one USB tty whose
// device tells no serial (ttyACM0) and a board's serial port (ttyS0); /dev
// with those three nodes as plain files.
class DeviceSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sys = root_.path() + "/sys";
    const fs::path usb = sys / "devices/pci0000:00/usb1/1-2";
    Write(usb / "idVendor", "0403\n");
    Write(usb / "serial", "FT5XK2QA\n");
    fs::create_directories(usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0");
    const fs::path acm = sys / "devices/pci0000:00/usb1/1-3";
    Write(acm / "idVendor", "2341\n");
    fs::create_directories(acm / "1-3:1.0/tty/ttyACM0");
    fs::create_directories(sys / "devices/platform/serial8250/tty/ttyS0");
    fs::create_directories(sys / "class/tty");
    fs::create_directory_symlink(usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0", sys / "class/tty/ttyUSB0");
    fs::create_directory_symlink(acm / "1-3:1.0/tty/ttyACM0", sys / "class/tty/ttyACM0");
    fs::create_directory_symlink(sys / "devices/platform/serial8250/tty/ttyS0", sys / "class/tty/ttyS0");
    for (const char* name : {"ttyUSB0", "ttyACM0", "ttyS0"}) Write(root_.path() + "/dev/" + name, "");
    fs::create_symlink(root_.path() + "/dev/ttyUSB0", root_.path() + "/dev/bench-generator");
  }

  testing::ScratchFolder root_;
};

TEST_F(DeviceSerialTest, TheUsbDeviceAboveTheTtyTellsIt) {
  struct Case {
    const char* device;
    const char* serial;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", "FT5XK2QA"},
      {"/dev/bench-generator", "FT5XK2QA"},  // a link to it
      {"/dev/ttyACM0", ""},                  // a USB device without a serial number
      {"/dev/ttyS0", ""},                    // no USB device above it
      {"/dev/pts3", ""},                     // no such device
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsbSerialOf(root_.path() + c.device, root_.path() + "/sys"), c.serial) << c.device;
  }
}

}  // namespace
}  // namespace ombrix::server
