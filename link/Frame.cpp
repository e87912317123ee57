#include "link/Frame.h"

namespace ombrix::link {

namespace {

// The bit-by-bit step: eight rounds of shift, and XOR with 0x8C when the low
// bit of register XOR byte is set.
constexpr uint8_t Crc8Bitwise(uint8_t crc, uint8_t byte) {
  for (int bit = 0; bit < 8; ++bit) {
    const bool lsb = ((crc ^ byte) & 0x01) != 0;
    crc = static_cast<uint8_t>(crc >> 1);
    if (lsb) crc ^= 0x8C;
    byte = static_cast<uint8_t>(byte >> 1);
  }
  return crc;
}

// The step depends only on register XOR byte, so one 256-entry table, built
// at compile time, does all eight rounds at once.
struct CrcTable {
  uint8_t entry[256];
  constexpr CrcTable() : entry() {
    for (int i = 0; i < 256; ++i) entry[i] = Crc8Bitwise(static_cast<uint8_t>(i), 0);
  }
};
constexpr CrcTable kCrcTable;
static_assert(kCrcTable.entry[0x01] == Crc8Bitwise(0x01, 0x00));

// Appends one value after the start byte, escaped as needed.
inline std::size_t PutEscaped(uint8_t value, uint8_t* out, std::size_t n) {
  if (value == kStartByte) {
    out[n++] = kEscapeByte;
    out[n++] = kEscapedStart;
  } else if (value == kEscapeByte) {
    out[n++] = kEscapeByte;
    out[n++] = kEscapedEscape;
  } else {
    out[n++] = value;
  }
  return n;
}

}  // namespace

uint8_t Crc8Step(uint8_t crc, uint8_t byte) { return kCrcTable.entry[crc ^ byte]; }

std::size_t EncodeFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data, uint8_t* out) {
  std::size_t n = 0;
  out[n++] = kStartByte;
  uint8_t crc = Crc8Step(kCrcInit, kStartByte);
  if (address != 0) {
    const uint8_t onLine = static_cast<uint8_t>(address | 0x80);
    crc = Crc8Step(crc, onLine);
    n = PutEscaped(onLine, out, n);
  }
  crc = Crc8Step(crc, command);
  n = PutEscaped(command, out, n);
  crc = Crc8Step(crc, length);
  n = PutEscaped(length, out, n);
  for (unsigned i = 0; i < length; ++i) {
    crc = Crc8Step(crc, data[i]);
    n = PutEscaped(data[i], out, n);
  }
  return PutEscaped(crc, out, n);
}

bool DecodeFrame(ReadByteFn read, void* context, uint8_t* address, uint8_t* command, uint8_t* length,
                 uint8_t* data) {
  uint8_t byte = 0;
  bool started = false;
  for (int i = 0; i < kHuntLimit; ++i) {
    if (!read(context, &byte)) return false;
    if (byte == kStartByte) {
      started = true;
      break;
    }
  }
  if (!started) return false;

  uint8_t crc = Crc8Step(kCrcInit, kStartByte);
  *address = 0;
  *length = 0;

  // Positions: -3 address or command, -2 command after an address, -1
  // length, 0..L-1 data, L the CRC byte.
  constexpr int kAddressOrCommand = -3;
  constexpr int kCommand = -2;
  constexpr int kLength = -1;
  int pos = kAddressOrCommand;
  int dataLength = 0;
  while (pos <= dataLength) {
    if (!read(context, &byte)) return false;
    uint8_t value = byte;
    if (byte == kEscapeByte) {
      if (!read(context, &byte)) return false;
      if (byte == kEscapedStart) {
        value = kStartByte;
      } else if (byte == kEscapedEscape) {
        value = kEscapeByte;
      } else {
        return false;
      }
    }
    crc = Crc8Step(crc, value);

    if (pos == kAddressOrCommand) {
      if ((value & 0x80) == 0) {
        *command = value;
        pos = kLength;  // no address: the length comes next
        continue;
      }
      *address = static_cast<uint8_t>(value & 0x7F);
    } else if (pos == kCommand) {
      if ((value & 0x80) != 0) return false;
      *command = value;
    } else if (pos == kLength) {
      *length = value;
      dataLength = value;
    } else if (pos < dataLength) {
      data[pos] = value;
    }
    ++pos;
  }
  return crc == 0;
}

}  // namespace ombrix::link
