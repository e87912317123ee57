// Where an instrument handle's port leads, and the link of its own that
// reaches it there.
//
// A port is named as the device library names it, or by a device path:
//
//   "COM1".."COM4"  a serial port at 115200 baud; OMBRIX_COM1 .. OMBRIX_COM4
//                   from the environment name its device, else /dev/ttyS0 ..
//                   /dev/ttyS3 (read at every open, as Korrin32 does)
//   "USB1".."USB4"  a USB bridge at 500000 baud; OMBRIX_USB1 .. OMBRIX_USB4
//                   name a tty for it, else it is the 1st .. 4th bridge on
//                   the USB bus (read at every open, as Udrel32 does)
//   "/dev/..."      an absolute path. Symbolic links are resolved: a device
//                   whose name begins with "ttyUSB" is a USB bridge bound to
//                   the kernel's serial driver, used as a USB port at 500000
//                   baud through the tty; any other device is a serial port
//                   at 115200 baud. Every open follows the path afresh, so a
//                   link re-pointed while the device was away is found again.
//
// Names are matched without regard to letter case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/Link.h"
#include "device/Protocol.h"

namespace ombrix::device {

struct PortTarget {
  PortKind kind = PortKind::kNone;
  // The port number the device core works with: the named port's own; for
  // a path the first of its kind (USB1 or COM1), which its link ignores.
  int32_t port = 0;
  // What the link is given at each open: the port name, or the path as given.
  std::string device;
  // The device as it resolves now, for messages: the path behind a name
  // ("" for a bridge reached on the USB bus), or the path with its symbolic
  // links resolved (as given when it does not exist now).
  std::string path;
};

// Fills *target for `port`. False, with a message in *error, for a text that
// is neither a port name nor an absolute path.
bool ResolvePort(const std::string& port, PortTarget* target, std::string* error);

// Why a device cannot be opened, as a cause that callers can act on.
enum class OpenFault {
  kNone,       // it can be opened now
  kHeld,       // another program (or another handle) holds it: the lock or TIOCEXCL refused
  kNoDevice,   // there is no such device (or no USB bridge at that index)
  kNotSerial,  // the path names something that is no serial device
  kOther,      // anything else the system refused (permissions, ...)
};

struct OpenFailure {
  OpenFault fault = OpenFault::kNone;
  // In words for a message: "busy: another program holds it", "no such
  // device", "not a serial device", "no USB bridge found there" or the
  // system's own text; "" for kNone.
  std::string reason;
  // For kHeld, who holds it where /proc tells: "pid 1234 (ombrixd)"; ""
  // when it does not tell.
  std::string holder;
};

// Tries the same exclusive open the links make, releases the device again
// at once, and tells why the open failed. A bridge reached on the USB bus by
// its index has no device to ask: kNoDevice, "no USB bridge found there",
// when the bus has none to give.
OpenFailure DiagnoseOpen(const PortTarget& target);

// DiagnoseOpen's reason alone; "" when the device can be opened.
std::string OpenFailureReason(const PortTarget& target);

// The first process that has `devicePath` (its symbolic links resolved)
// open, as "pid 1234 (ombrixd)", found by the links in /proc/<pid>/fd. Best
// effort: "" when /proc tells nothing (no such process, or one whose
// descriptors this process may not read).
std::string PortHolder(const std::string& devicePath);

// A link of its own for `target`: a serial link on its own port state, or a
// USB link on its own driver handle. It reaches the target's device whatever
// port number it is given, and lets go of the device when destroyed.
std::unique_ptr<Link> MakeLink(const PortTarget& target);

}  // namespace ombrix::device
