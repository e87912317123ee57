// The simulated instrument's own logic: what it answers to each request and
// how its state (FPGA, registers, upload) changes. No I/O and no time: the
// Simulator feeds it decoded requests and sends what it returns. Command,
// cause and progress codes and the register map are the device code's own
// (Registers.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/Registers.h"
#include "sim/Simulator.h"

namespace ombrix::sim {

struct Reply {
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

// An error reply: `command` with the cause as its only data byte.
Reply ErrorReply(uint8_t command, uint8_t cause);

class Instrument {
 public:
  // `info` empty: the built-in text, which tells the FPGA state. `image`
  // empty: BuiltinImage().
  Instrument(std::string info, std::vector<uint8_t> image);

  // Answers one well-formed request and applies it.
  Reply Handle(const Request& request);

  // Power cycle: FPGA unloaded, registers 0, no upload in progress.
  void Reset();

  bool FpgaLoaded() const { return fpgaLoaded_; }
  const std::array<uint32_t, kRegisterCount>& Registers() const { return registers_; }

 private:
  Reply Info() const;
  Reply StartUpload();
  Reply TakeChunk(const std::vector<uint8_t>& chunk);
  Reply WriteRegister(const Request& request);
  Reply ReadRegister(const Request& request);

  std::string info_;
  std::vector<uint8_t> image_;
  bool fpgaLoaded_ = false;
  bool uploading_ = false;
  std::size_t received_ = 0;  // image bytes taken by the upload in progress
  std::array<uint32_t, kRegisterCount> registers_{};
};

}  // namespace ombrix::sim
