// Test helpers: a client of the simulator as the link libraries are (the
// slave side opened as a raw tty, frames through the codec, a time-out per
// received byte), and a scratch folder that cleans up after itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "link/Frame.h"
#include "testing/ScratchFolder.h"

#include "testing/ScratchFolder.h"

namespace ombrix::sim::testkit {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline Bytes EncodeRequest(uint8_t command, const Bytes& data) {
  uint8_t out[link::kMaxEncodedSize];
  const std::size_t n = link::EncodeFrame(0, command, static_cast<uint8_t>(data.size()),
                                          data.empty() ? nullptr : data.data(), out);
  return Bytes(out, out + n);
}

struct Received {
  bool ok = false;
  uint8_t command = 0xEE;
  Bytes data;             // the announced length's worth, valid when ok
  std::size_t bytes = 0;  // line bytes read, frame or not
};

class RawClient {
 public:
  static constexpr std::chrono::milliseconds kReplyWait{2000};

  explicit RawClient(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    tcflush(fd_, TCIOFLUSH);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool SendBytes(const Bytes& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  bool Send(uint8_t command, const Bytes& data) { return SendBytes(EncodeRequest(command, data)); }

  // One frame through the decoder, waiting at most `perByte` for each byte.
  // The default is generous, for replies that must come (a loaded machine
  // can hold one back for more than the link's 100 ms); a test that expects
  // silence names a short wait.
  Received Receive(std::chrono::milliseconds perByte = kReplyWait) {
    Reader reader{fd_, static_cast<int>(perByte.count())};
    uint8_t address = 0, command = 0xEE, length = 0;
    uint8_t data[link::kMaxData] = {};
    Received r;
    r.ok = link::DecodeFrame(&Reader::Read, &reader, &address, &command, &length, data);
    r.command = command;
    r.data.assign(data, data + length);
    r.bytes = reader.count;
    return r;
  }

  Received Exchange(uint8_t command, const Bytes& data, std::chrono::milliseconds perByte = kReplyWait) {
    if (!Send(command, data)) return Received{};
    return Receive(perByte);
  }

  // True once the line reports a hang-up (the simulator's side went away).
  bool HungUp(std::chrono::milliseconds timeout) {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    if (fd.revents & (POLLHUP | POLLERR)) return true;
    uint8_t byte;
    return read(fd_, &byte, 1) <= 0;
  }

 private:
  struct Reader {
    int fd;
    int timeoutMs;
    std::size_t count = 0;
    static bool Read(void* self, uint8_t* byte) {
      auto* r = static_cast<Reader*>(self);
      pollfd fd{r->fd, POLLIN, 0};
      if (poll(&fd, 1, r->timeoutMs) <= 0 || read(r->fd, byte, 1) != 1) return false;
      ++r->count;
      return true;
    }
  };
  int fd_ = -1;
};

}  // namespace ombrix::sim::testkit
