/*
 * Encodes and decodes XDR values. The writer appends big-endian words and padded opaques to its
 * string. The reader moves a cursor through a view, and every read goes through U32 or Span, so
 * one bounds check and the sticky failed flag guard all of them.
 */
#include "vxi11/Xdr.h"

namespace ombrix::vxi11 {

void XdrWriter::U32(uint32_t value) {
  const char be[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                      static_cast<char>(value >> 8), static_cast<char>(value)};
  bytes_.append(be, 4);
}

void XdrWriter::Opaque(std::string_view bytes) {
  U32(static_cast<uint32_t>(bytes.size()));
  bytes_.append(bytes.data(), bytes.size());
  // Pads to a multiple of four: 5 bytes get (4 - 1) % 4 = 3 zeros, and 8 bytes get (4 - 0) % 4 = 0
  // zeros rather than 4.
  bytes_.append((4 - bytes.size() % 4) % 4, '\0');
}

bool XdrReader::U32(uint32_t* value) {
  if (failed_ || Remaining() < 4) return Fail();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + next_);
  *value = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  next_ += 4;
  return true;
}

bool XdrReader::I32(int32_t* value) {
  uint32_t u;
  if (!U32(&u)) return false;
  *value = static_cast<int32_t>(u);
  return true;
}

bool XdrReader::Bool(bool* value) {
  uint32_t u;
  if (!U32(&u)) return false;
  if (u > 1) return Fail();
  *value = u == 1;
  return true;
}

bool XdrReader::Span(uint32_t maxLength, std::string_view* out) {
  uint32_t length;
  if (!U32(&length)) return false;
  if (length > maxLength) return Fail();
  // Rounds up in size_t so that a length near 2^32 cannot wrap: 5 becomes 8. The view holds only
  // `length` bytes, but the cursor also skips the padding.
  const std::size_t padded = (std::size_t{length} + 3) / 4 * 4;
  if (Remaining() < padded) return Fail();
  *out = bytes_.substr(next_, length);
  next_ += padded;
  return true;
}

bool XdrReader::Opaque(std::string* bytes, uint32_t maxLength) {
  std::string_view span;
  if (!Span(maxLength, &span)) return false;
  bytes->assign(span.data(), span.size());
  return true;
}

bool XdrReader::SkipOpaque(uint32_t maxLength) {
  std::string_view span;
  return Span(maxLength, &span);
}

}  // namespace ombrix::vxi11
