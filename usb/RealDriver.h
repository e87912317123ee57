// The driver Udrel32 runs on. Device index n (0..3) is the tty named by the
// environment variable OMBRIX_USB<n+1> when that is set; otherwise the n-th
// bridge on the USB bus, through libftdi1 (when the build has it).
#pragma once

#include "Driver.h"

namespace ombrix::usb {

extern const DriverOps kRealDriver;

}  // namespace ombrix::usb
