// XDR, the external data representation of ONC RPC: big-endian 32-bit
// units, variable-length opaques and strings padded to four bytes. Pure
// code: the writer appends to a byte string, the reader never looks past
// the bytes it was given and refuses lengths above the caller's bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::vxi11 {

class XdrWriter {
 public:
  void U32(uint32_t value);
  void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
  void Bool(bool value) { U32(value ? 1 : 0); }
  // Length, bytes, zero padding to a multiple of four.
  void Opaque(std::string_view bytes);
  void String(std::string_view text) { Opaque(text); }

  const std::string& Bytes() const { return bytes_; }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class XdrReader {
 public:
  explicit XdrReader(std::string_view bytes) : bytes_(bytes) {}
  // The reader keeps a view: a temporary string would be gone before it is read.
  explicit XdrReader(std::string&&) = delete;

  // Each is false, and leaves the reader failed, when the input ends too
  // soon (or, for Bool, holds neither 0 nor 1; for Opaque, declares more
  // than maxLength bytes). Once failed, every later call is false too.
  bool U32(uint32_t* value);
  bool I32(int32_t* value);
  bool Bool(bool* value);
  bool Opaque(std::string* bytes, uint32_t maxLength);
  bool String(std::string* text, uint32_t maxLength) { return Opaque(text, maxLength); }
  // Skips an opaque of at most maxLength bytes.
  bool SkipOpaque(uint32_t maxLength);

  bool Failed() const { return failed_; }
  // Whether everything was read and nothing failed: the arguments of a call
  // must fill their record exactly.
  bool Done() const { return !failed_ && next_ == bytes_.size(); }
  std::size_t Remaining() const { return bytes_.size() - next_; }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  bool Span(uint32_t maxLength, std::string_view* out);

  std::string_view bytes_;
  std::size_t next_ = 0;
  bool failed_ = false;
};

}  // namespace ombrix::vxi11
