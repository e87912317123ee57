// The driver Udrel32 runs on. Device index n (0..3) is the tty named by the
// environment variable OMBRIX_USB<n+1> when that is set; otherwise the n-th
// bridge on the USB bus, through libftdi1 (when the build has it).
#pragma once

#include <string>

#include "usb/Driver.h"

namespace ombrix::usb {

extern const DriverOps kRealDriver;

// Opens the tty at `path` as a bridge (one bound to the kernel's own serial
// driver, /dev/ttyUSB0); the handle works with kRealDriver's operations and
// is let go with its close.
Status OpenTtyBridge(const std::string& path, Handle* handle);

}  // namespace ombrix::usb
