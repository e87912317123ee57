// The serial number of the USB bridge an instrument port leads to, as the
// kernel tells it in sysfs. A serial port on the board, a pseudo-terminal or
// a bridge reached on the USB bus by its index has none to tell.
#pragma once

#include <string>

namespace ombrix::server {

// The `serial` attribute of the USB device above tty `devicePath`
// (/dev/ttyUSB0, or a link to it); "" when there is none. `sysfs` is where
// sysfs is mounted (a test gives a folder of its own).
std::string UsbSerialOf(const std::string& devicePath, const std::string& sysfs = "/sys");

// The same for a port as ombrixd is given it ("USB1", "COM2", a path).
std::string PortSerial(const std::string& port);

}  // namespace ombrix::server
