#include "server/DeviceSerial.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "device/InstrumentPort.h"

namespace ombrix::server {

namespace fs = std::filesystem;

namespace {

// The first line of a small attribute file; "" when it cannot be read.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::string UsbSerialOf(const std::string& devicePath, const std::string& sysfs) {
  std::error_code error;
  const fs::path device = fs::canonical(devicePath, error);
  if (error) return {};
  // The tty's node in sysfs, and up from it to the USB device that carries
  // idVendor: the interface and the tty below it have none.
  fs::path node = fs::canonical(fs::path(sysfs) / "class" / "tty" / device.filename(), error);
  if (error) return {};
  const fs::path top = fs::canonical(fs::path(sysfs) / "devices", error);
  if (error) return {};
  constexpr int kMaxDepth = 16;
  for (int depth = 0; depth < kMaxDepth && node != top && node.has_relative_path(); ++depth) {
    if (fs::exists(node / "idVendor", error)) return FirstLine(node / "serial");
    node = node.parent_path();
  }
  return {};
}

std::string PortSerial(const std::string& port) {
  device::PortTarget target;
  if (!device::ResolvePort(port, &target, nullptr) || target.path.empty()) return {};
  return UsbSerialOf(target.path);
}

}  // namespace ombrix::server
