// Link frame codec: the bytes every request and reply travel as.
//
// A frame is a start byte 0xC0, an optional address (bit 7 set on the line),
// a command, a length, up to 255 data bytes and a CRC-8, with 0xC0 and 0xDB
// escaped after the start byte. There is no end marker: the length byte says
// where the frame ends.
//
// Pure logic: no I/O, no allocation. The decoder pulls bytes through a
// read-one-byte callback so that each transport keeps its own time-outs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrix::link {

inline constexpr uint8_t kStartByte = 0xC0;
inline constexpr uint8_t kEscapeByte = 0xDB;
inline constexpr uint8_t kEscapedStart = 0xDC;   // 0xDB 0xDC stands for 0xC0
inline constexpr uint8_t kEscapedEscape = 0xDD;  // 0xDB 0xDD stands for 0xDB
inline constexpr uint8_t kCrcInit = 0xDE;
inline constexpr std::size_t kMaxData = 255;
// Start byte plus every other byte of the largest frame escaped.
inline constexpr std::size_t kMaxEncodedSize = 1 + 2 * (1 + 1 + 1 + kMaxData + 1);
static_assert(kMaxEncodedSize == 519);
// Bytes the decoder reads while it hunts for a start byte, the start included.
inline constexpr int kHuntLimit = 512;

// One step of the frame CRC: polynomial x^8 + x^5 + x^4 + 1, least
// significant bit first (reflected 0x8C), no final inversion.
uint8_t Crc8Step(uint8_t crc, uint8_t byte);

// Writes the frame for (address, command, length, data) into `out`, which
// needs room for kMaxEncodedSize bytes, and returns its size (4 to 519). An
// address of 0 sends no address byte; any other goes out with bit 7 set and
// enters the CRC as it goes out. `data` is not read when `length` is 0.
std::size_t EncodeFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data, uint8_t* out);

// Yields one received byte into *byte and returns true, or returns false when
// nothing came within the transport's per-byte time-out or the device failed.
using ReadByteFn = bool (*)(void* context, uint8_t* byte);

// Reads one frame through `read`. Returns true only for a whole frame whose
// CRC checks. Never reads past the CRC byte, so a following frame stays with
// the transport. `data` needs room for 255 bytes, whatever length is
// expected; data bytes are stored as they arrive. On false the out-values
// hold what had been received (the command is left alone until a command
// byte arrives) and must not be trusted.
bool DecodeFrame(ReadByteFn read, void* context, uint8_t* address, uint8_t* command, uint8_t* length,
                 uint8_t* data);

}  // namespace ombrix::link
