#include "device/InstrumentPort.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "serial/SerialLink.h"
#include "serial/TtyPort.h"
#include "usb/RealDriver.h"
#include "usb/UsbLink.h"

namespace ombrix::device {

namespace {

constexpr char kUsbBridgePrefix[] = "ttyUSB";

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The path with every symbolic link resolved; as given when that fails (the
// device is not there now).
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a link does on a link core of its own, the same for both kinds: the
// serial link core and the USB link core share their frame calls' names.
template <typename Core>
class CoreLink : public Link {
 public:
  template <typename... Args>
  explicit CoreLink(Args&&... args) : core_(std::forward<Args>(args)...) {}

  bool Close() override { return core_.Close(); }
  bool Purge() override { return core_.Purge(); }
  bool Send(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) override {
    return core_.TxFrame(address, command, length, data);
  }
  bool Receive(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
               uint8_t* data) override {
    return core_.RxFrame(timeoutMs, address, command, length, data);
  }

 protected:
  Core core_;
};

// A serial port; the link core closes a port still open when destroyed.
class SerialPortLink final : public CoreLink<serial::SerialLink> {
 public:
  explicit SerialPortLink(std::string device) : device_(std::move(device)) {}

  bool Access(int32_t) override { return serial::SerialLink::Access(device_.c_str()); }
  bool Open(int32_t, uint32_t rate) override { return core_.Open(device_.c_str(), rate); }

 private:
  std::string device_;
};

// A USB bridge over the real driver: by index (the driver looks up
// OMBRIX_USB<n> itself), or a tty named by its path.
class UsbPortLink final : public CoreLink<usb::UsbLink> {
 public:
  UsbPortLink(int32_t index, std::string path)
      : CoreLink(usb::kRealDriver), index_(index), path_(std::move(path)) {}
  ~UsbPortLink() override { core_.Close(); }

  bool Access(int32_t) override {
    if (path_.empty()) return core_.Access(index_);
    usb::Handle handle = nullptr;
    if (usb::OpenTtyBridge(path_, &handle) != usb::kOk) return false;
    usb::kRealDriver.close(handle);
    return true;
  }
  bool Open(int32_t, uint32_t rate) override {
    if (path_.empty()) return core_.Open(index_, rate);
    usb::Handle handle = nullptr;
    return usb::OpenTtyBridge(path_, &handle) == usb::kOk && core_.Adopt(handle, rate);
  }

 private:
  int32_t index_;
  std::string path_;  // empty: by index
};

}  // namespace

bool ResolvePort(const std::string& port, PortTarget* target, std::string* error) {
  PortTarget t;
  if (!port.empty() && port[0] == '/') {
    t.path = Resolved(port);
    t.kind = BaseName(t.path).rfind(kUsbBridgePrefix, 0) == 0 ? PortKind::kUsb : PortKind::kSerial;
    t.port = t.kind == PortKind::kUsb ? PortNumber("USB1") : PortNumber("COM1");
    t.device = port;
  } else {
    const std::string name = UpperCase(port);
    t.port = PortNumber(name.c_str());
    t.kind = KindOf(t.port);
    if (t.kind == PortKind::kNone) {
      if (error != nullptr) {
        *error = "Unknown port \"" + port + "\": use COM1..COM4, USB1..USB4 or a device path";
      }
      return false;
    }
    t.device = name;
    t.path = serial::DevicePath(name.c_str());
  }
  *target = std::move(t);
  return true;
}

OpenFailure DiagnoseOpen(const PortTarget& target) {
  OpenFailure failure;
  if (target.kind == PortKind::kNone) return {OpenFault::kNoDevice, "no such port", ""};
  if (target.path.empty()) {
    if (MakeLink(target)->Access(target.port)) return failure;
    return {OpenFault::kNoDevice, "no USB bridge found there", ""};
  }
  // The same exclusive open the links make, so that errno tells their reason.
  const int fd = serial::OpenExclusive(target.path);
  if (fd >= 0) {
    serial::Close(fd);
    return failure;
  }
  const int error = errno;
  // Whatever the open said (a file this user may not write says EACCES), a
  // path to something other than a character device is no serial port.
  struct stat st {};
  if (stat(target.path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
    return {OpenFault::kNotSerial, "not a serial device", ""};
  }
  switch (error) {
    case EWOULDBLOCK:  // the lock (EAGAIN too)
    case EBUSY:        // another opener's TIOCEXCL
      return {OpenFault::kHeld, "busy: another program holds it", PortHolder(target.path)};
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return {OpenFault::kNoDevice, "no such device", ""};
    case ENOTTY:  // a character device that is no terminal: /dev/null
      return {OpenFault::kNotSerial, "not a serial device", ""};
    default:
      return {OpenFault::kOther, std::strerror(error), ""};
  }
}

std::string OpenFailureReason(const PortTarget& target) { return DiagnoseOpen(target).reason; }

std::string PortHolder(const std::string& devicePath) {
  const std::string device = Resolved(devicePath);
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return {};
  std::string holder;
  // Bounded by what /proc lists once; a process that ends meanwhile is
  // passed over.
  while (const dirent* process = readdir(processes)) {
    const char* name = process->d_name;
    if (!std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string folder = std::string("/proc/") + name;
    DIR* descriptors = opendir((folder + "/fd").c_str());
    if (descriptors == nullptr) continue;
    bool holds = false;
    while (const dirent* entry = readdir(descriptors)) {
      if (entry->d_name[0] == '.') continue;
      char target[PATH_MAX];
      const ssize_t length = readlink((folder + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (length > 0 && device.compare(0, std::string::npos, target, static_cast<std::size_t>(length)) == 0) {
        holds = true;
        break;
      }
    }
    closedir(descriptors);
    if (!holds) continue;
    std::string command;
    if (std::FILE* comm = std::fopen((folder + "/comm").c_str(), "r")) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, comm) != nullptr) command = text;
      std::fclose(comm);
    }
    while (!command.empty() && (command.back() == '\n' || command.back() == ' ')) command.pop_back();
    holder = std::string("pid ") + name + (command.empty() ? "" : " (" + command + ")");
    break;
  }
  closedir(processes);
  return holder;
}

std::unique_ptr<Link> MakeLink(const PortTarget& target) {
  switch (target.kind) {
    case PortKind::kSerial:
      return std::make_unique<SerialPortLink>(target.device);
    case PortKind::kUsb:
      // A named port goes by its index; a path is opened as a tty.
      if (target.device[0] == '/') return std::make_unique<UsbPortLink>(0, target.device);
      return std::make_unique<UsbPortLink>(UsbIndex(target.port), std::string());
    case PortKind::kNone:
      break;
  }
  return nullptr;
}

}  // namespace ombrix::device
