// Fuzzes the frame decoder against a small reference reading of the same
// bytes. The reference also repairs the CRC byte of the frame it finds, so
// that most fuzzed frames get past the CRC check and the code behind it is
// exercised too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/Frame.h"

namespace {

using namespace ombrix::link;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t next = 0;
  static bool Read(void* self, uint8_t* out) {
    auto* r = static_cast<Reader*>(self);
    if (r->next >= r->size) return false;
    *out = r->data[r->next++];
    return true;
  }
};

struct Expectation {
  bool complete = false;  // reached and replaced the CRC byte
  bool rejected = false;  // bad escape or bit 7 after an address
  size_t end = 0;         // bytes a complete frame takes, from the input's start
  uint8_t address = 0, command = 0, length = 0;
  std::vector<uint8_t> data;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads the input as the decoder should and rewrites its CRC byte (escaped
// as needed) so that the frame checks.
Expectation ReferenceAndRepair(std::vector<uint8_t>& line) {
  Expectation e;
  size_t i = 0;
  while (i < line.size() && i < static_cast<size_t>(kHuntLimit) && line[i] != kStartByte) ++i;
  if (i >= line.size() || i >= static_cast<size_t>(kHuntLimit)) return e;
  ++i;
  uint8_t crc = Crc8Step(kCrcInit, kStartByte);
  int pos = -3;
  int length = 0;
  while (pos <= length) {
    const size_t rawStart = i;
    if (i >= line.size()) return e;
    uint8_t value = line[i++];
    if (value == kEscapeByte) {
      if (i >= line.size()) return e;
      const uint8_t second = line[i++];
      if (second == kEscapedStart) {
        value = kStartByte;
      } else if (second == kEscapedEscape) {
        value = kEscapeByte;
      } else {
        e.rejected = true;
        return e;
      }
    }
    if (pos == length) {  // the CRC byte: put the right one in its place
      std::vector<uint8_t> fixed(line.begin(), line.begin() + static_cast<long>(rawStart));
      if (crc == kStartByte || crc == kEscapeByte) {
        fixed.push_back(kEscapeByte);
        fixed.push_back(crc == kStartByte ? kEscapedStart : kEscapedEscape);
      } else {
        fixed.push_back(crc);
      }
      e.end = fixed.size();
      fixed.insert(fixed.end(), line.begin() + static_cast<long>(i), line.end());
      line.swap(fixed);
      e.complete = true;
      return e;
    }
    crc = Crc8Step(crc, value);
    if (pos == -3) {
      if ((value & 0x80) == 0) {
        e.command = value;
        pos = -1;
        continue;
      }
      e.address = value & 0x7F;
    } else if (pos == -2) {
      if (value & 0x80) {
        e.rejected = true;
        return e;
      }
      e.command = value;
    } else if (pos == -1) {
      e.length = value;
      length = value;
    } else {
      e.data.push_back(value);
    }
    ++pos;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Raw bytes, exactly as they came.
  {
    Reader r{data, size};
    uint8_t a, c, l, buf[kMaxData];
    DecodeFrame(&Reader::Read, &r, &a, &c, &l, buf);
    Check(r.next <= size);
  }
  // The same bytes with the CRC repaired: must decode exactly as the
  // reference reads them, and stop right after the CRC byte.
  {
    std::vector<uint8_t> line(data, data + size);
    const Expectation e = ReferenceAndRepair(line);
    Reader r{line.data(), line.size()};
    uint8_t a = 0, c = 0, l = 0, buf[kMaxData];
    const bool ok = DecodeFrame(&Reader::Read, &r, &a, &c, &l, buf);
    Check(ok == e.complete);
    if (ok) {
      Check(r.next == e.end);
      Check(a == e.address && c == e.command && l == e.length);
      Check(e.data.empty() || std::memcmp(buf, e.data.data(), e.data.size()) == 0);
    }
  }
  // Encoding the input as a message and decoding it gives it back.
  if (size >= 2) {
    const uint8_t command = data[0] & 0x7F;
    const uint8_t length = static_cast<uint8_t>(size - 2 > kMaxData ? kMaxData : size - 2);
    const uint8_t address = data[1] & 0x7F;
    uint8_t line[kMaxEncodedSize];
    const size_t n = EncodeFrame(address, command, length, data + 2, line);
    Check(n >= 4 && n <= kMaxEncodedSize);
    Reader r{line, n};
    uint8_t a, c, l, buf[kMaxData];
    Check(DecodeFrame(&Reader::Read, &r, &a, &c, &l, buf));
    Check(r.next == n && a == address && c == command && l == length);
    Check(std::memcmp(buf, data + 2, length) == 0);
  }
  return 0;
}
