// A simulated Ombrix-5 on a pseudo-terminal, for tests, benchmarks and the
// demo. It answers link frames as the instrument does and misbehaves on
// request through named faults.
//
// Tests start it in-process: Start() opens the pseudo-terminal, points a
// symbolic link at its slave side and serves requests on a thread of its
// own until Stop() (or the destructor). Every accessor is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/Registers.h"

namespace ombrix::sim {

using device::kRegisterCount;
inline constexpr std::size_t kBuiltinImageSize = 64 * 1024;

enum class Fault {
  kSilent,     // no reply
  kBusy,       // error reply with the request's command, cause 2
  kNotReady,   // error reply with the request's command, cause 3
  kBadCrc,     // reply with a wrong CRC byte
  kTruncated,  // reply stops before its CRC byte
  kGarbage,    // `arg` bytes of noise (no 0xC0) before the reply
  kSlow,       // a gap of `arg` ms between reply bytes
  kLate,       // the reply starts after `arg` ms
  kLong,       // the reply carries 255 data bytes
};

// Parses "silent", "busy", "not-ready", "bad-crc", "truncated", "garbage",
// "slow", "late", "long". False for any other name.
bool ParseFault(const std::string& name, Fault* fault);
const char* FaultName(Fault fault);

struct Request {
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

struct Options {
  std::string linkPath;        // symbolic link to the slave side; empty: none
  std::string info;            // information text; empty: the built-in one
  std::vector<uint8_t> image;  // expected FPGA image; empty: BuiltinImage()
  uint32_t baud = 0;           // line-rate pacing; 0: none
  bool log = false;            // print each request and reply on stderr
};

// The 64 KiB image the simulator expects unless told otherwise; the same
// bytes on every call and every run.
const std::vector<uint8_t>& BuiltinImage();

class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pseudo-terminal, makes the link and starts serving. False with
  // a reason in *error when that fails.
  bool Start(std::string* error = nullptr);
  // Stops serving, closes the pseudo-terminal and removes the link.
  void Stop();

  // The slave side's device path (what the link points at).
  std::string SlavePath() const;

  // Switches `fault` on for the next `count` requests (count < 0: until
  // Clear()). `arg` is the fault's number (bytes for garbage, ms for slow
  // and late; 0 takes the default: 32 bytes, 20 ms, 150 ms). A newer fault
  // replaces the one in force. Silent, busy and not-ready leave the request
  // undone; the other faults spoil the reply of a request carried out.
  void SetFault(Fault fault, int count = -1, int arg = 0);
  void Clear();

  // The pseudo-terminal goes away and its link with it, as a device node
  // vanishes with its device / a new one comes back at the same link path.
  void Unplug();
  void Plug();
  bool Plugged() const;

  // Forgets the FPGA image and every register, as a power cycle does.
  void Reset();

  bool FpgaLoaded() const;
  uint32_t Register(int index) const;
  std::array<uint32_t, kRegisterCount> Registers() const;

  // Every well-formed request received in order, including ones answered
  // with a fault (the newest 65536 at most: older ones are dropped in halves).
  std::vector<Request> Log() const;
  void ClearLog();
  // Waits until at least `count` requests have been logged; false on time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::sim
