// The simulated instrument's own logic: what it answers to each request and
// how its state (FPGA, registers, upload) changes. No I/O and no time: the
// Simulator feeds it decoded requests and sends what it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Simulator.h"

namespace ombrix::sim {

// Command codes of requests and replies.
inline constexpr uint8_t kGetEcho = 2;
inline constexpr uint8_t kGetInfo = 3;
inline constexpr uint8_t kSetFpgaConfig = 4;
inline constexpr uint8_t kTxFpgaConfig = 5;
inline constexpr uint8_t kTxData = 6;
inline constexpr uint8_t kRxData = 7;

// Cause codes, the first data byte of an error reply.
inline constexpr uint8_t kCauseInvalidPacket = 1;
inline constexpr uint8_t kCauseBusy = 2;
inline constexpr uint8_t kCauseNotReady = 3;
inline constexpr uint8_t kCauseInvalidParameters = 4;

// Progress byte (second data byte) of a Tx FPGA config reply.
inline constexpr uint8_t kProgressMore = 0;
inline constexpr uint8_t kProgressComplete = 1;
inline constexpr uint8_t kProgressFailed = 2;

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
