// The instrument's protocol as both sides speak it: request and reply
// command codes, cause codes, the progress byte of an FPGA upload, and the
// register map with the encoding of the mode and enable registers.
//
// The device code and the simulated instrument both use this one header, so
// the two can never disagree on a number.
//
// Registers take effect only once an FPGA image is loaded: they live in the
// FPGA, and loading an image starts them afresh at 0.
#pragma once

#include <cstdint>

namespace ombrix::device {

// ---- Commands ------------------------------------------------------------
// A reply carries kGetEcho or kGetInfo on success; any other reply command
// is a refusal whose first data byte is the cause.
enum Command : uint8_t {
  kGetEcho = 2,
  kGetInfo = 3,
  kSetFpgaConfig = 4,  // starts an upload; no payload
  kTxFpgaConfig = 5,   // one chunk of the image; reply byte 1 is the progress
  kTxData = 6,         // register number, then the 32-bit value, low byte first
  kRxData = 7,         // register number; reply bytes 1..4 hold the value
};

// ---- Causes (first data byte of a refusal) -------------------------------
enum Cause : uint8_t {
  kCauseNone = 0,
  kCauseInvalidPacket = 1,
  kCauseBusy = 2,
  kCauseNotReady = 3,
  kCauseInvalidParameters = 4,
  kCauseNotResponding = 5,
  kCauseUnknown = 6,
};

// ---- Progress byte of a Tx FPGA config reply -----------------------------
inline constexpr uint8_t kProgressMore = 0;
inline constexpr uint8_t kProgressComplete = 1;
inline constexpr uint8_t kProgressFailed = 2;  // and any other value

// ---- Register map ----------------------------------------------------------
// All registers hold an unsigned 32-bit value. Generators and external inputs
// are numbered 1 and 2, channels 1 (A) to 5 (E).
//
//   0, 1          period of generator 1, 2      ticks - 1
//   2, 3          dead time of input 1, 2       ticks
//   3n+1          delay of channel n            ticks
//   3n+2          pulse duration of channel n   ticks - 1
//   3n+3          mode of channel n             mode code, below
//   19            enable flags                  bits, below
//
// A tick is 10 ns.
inline constexpr int32_t kRegisterCount = 20;
inline constexpr int32_t kEnableRegister = 19;

constexpr int32_t PeriodRegister(int32_t generator) { return generator == 2 ? 1 : 0; }
constexpr int32_t DeadRegister(int32_t input) { return input == 2 ? 3 : 2; }
constexpr int32_t DelayRegister(int32_t channel) { return 3 * channel + 1; }
constexpr int32_t PulseRegister(int32_t channel) { return 3 * channel + 2; }
constexpr int32_t ModeRegister(int32_t channel) { return 3 * channel + 3; }

// Mode code: bits 0..2 the trigger source, bit 3 inverts the output.
//   source 0 none, 1 generator 1, 2 generator 2, 3 input 1 rising,
//   4 input 1 falling, 5 input 2 rising, 6 input 2 falling.
// An untriggered channel rests at its level: code 8 holds it high, 0 low.
inline constexpr int32_t kModeSourceMask = 7;
inline constexpr int32_t kModeInverted = 8;
inline constexpr int32_t kModeMax = 15;

// Enable flags: which generators run and which inputs are used.
inline constexpr uint32_t kEnableGenerator1 = 1;
inline constexpr uint32_t kEnableGenerator2 = 2;
inline constexpr uint32_t kEnableExternal1 = 4;
inline constexpr uint32_t kEnableExternal2 = 8;

}  // namespace ombrix::device
