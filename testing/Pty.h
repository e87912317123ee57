// Test helpers for the link libraries: a pseudo-terminal standing in for a
// serial port, and the dynamic symbols a built library exports.
//
// The test keeps the master side (the "instrument") and one descriptor of
// the slave side of its own, so that the line settings can be looked at and
// the pair stays alive while the library opens and closes the slave.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::testing {

using Bytes = std::vector<uint8_t>;

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128] = {};
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    path_ = name;
    termios t{};
    if (tcgetattr(master_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(master_, TCSANOW, &t);
    }
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0 && !path_.empty(); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  // Bytes from the instrument's side.
  bool Send(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends `bytes` one at a time from a thread of its own, each after `gap`:
  // a line that trickles. The gap is what is under test, not a way to wait.
  std::thread Trickle(Bytes bytes, std::chrono::milliseconds gap) const {
    return std::thread([this, bytes = std::move(bytes), gap] {
      for (uint8_t b : bytes) {
        std::this_thread::sleep_for(gap);
        Send({b});
      }
    });
  }

  // Sends the first `head` bytes of `bytes` at once and the rest after
  // `pause`, from a thread of its own: a reply that stops short and goes on.
  // The pause is what is under test, not a way to wait.
  std::thread SendSplit(Bytes bytes, std::size_t head, std::chrono::milliseconds pause) const {
    return std::thread([this, bytes = std::move(bytes), head, pause] {
      Send(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head)));
      std::this_thread::sleep_for(pause);
      Send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end()));
    });
  }

  // What the library sent: up to `count` bytes, waiting at most `limit`.
  Bytes Receive(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) const {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0 || (p.revents & POLLIN) == 0) break;
      uint8_t buf[1024];
      const std::size_t want = count - got.size() < sizeof buf ? count - got.size() : sizeof buf;
      const ssize_t n = read(master_, buf, want);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Waits until bytes sent from the master are readable on the slave side
  // (they have reached the line discipline).
  bool WaitSlaveReadable(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) const {
    pollfd p{slave_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & POLLIN) != 0;
  }

  termios SlaveSettings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Field by field, so that padding inside the struct does not matter.
inline bool SameSettings(const termios& a, const termios& b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag ||
      a.c_line != b.c_line || cfgetispeed(&a) != cfgetispeed(&b) || cfgetospeed(&a) != cfgetospeed(&b)) {
    return false;
  }
  for (std::size_t i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) return false;
  }
  return true;
}

// The path of a library of ours, found beside the test executable (tests
// are in build/bin/tests, libraries in build/lib).
inline std::string LibraryPath(const std::string& fileName) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return fileName;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  return dir + "/../../lib/" + fileName;
}

// The names `nm -D --defined-only` lists for a library; empty when nm fails.
inline std::set<std::string> ExportedNames(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>"; keep the last word of each line.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const auto space = text.rfind(' ');
    if (space != std::string::npos) names.insert(text.substr(space + 1));
  }
  if (pclose(pipe) != 0) names.clear();
  return names;
}

}  // namespace ombrix::testing
