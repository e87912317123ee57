// Record marking, how ONC RPC delimits messages on a stream: each record
// is one or more fragments, each behind a 4-byte header (bit 31: last
// fragment of the record; bits 0-30: the fragment's length). Pure code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace ombrix::vxi11 {

constexpr uint32_t kLastFragment = 0x80000000u;
constexpr std::size_t kMaxFragmentLength = 0x7fffffffu;

// The record `payload` as fragments of at most `maxFragment` bytes (at
// least one fragment, so an empty record is one empty last fragment).
std::string MarkRecord(std::string_view payload, std::size_t maxFragment = kMaxFragmentLength);

// Cuts a byte stream into records. Bytes go in as they arrive, records come
// out whole. A record longer than the limit fails the stream for good: it
// cannot be skipped safely, so the peer's connection must end.
class RecordReader {
 public:
  explicit RecordReader(std::size_t maxRecord) : maxRecord_(maxRecord) {}

  void Feed(std::string_view bytes);
  // The next whole record, false when none is complete yet.
  bool Next(std::string* record);
  bool Failed() const { return failed_; }
  // Bytes of a record begun but not finished (its headers excluded).
  std::size_t Partial() const { return current_.size(); }

 private:
  std::size_t maxRecord_;
  std::deque<std::string> ready_;
  std::string current_;
  unsigned char header_[4] = {};
  std::size_t headerBytes_ = 0;
  std::size_t fragmentLeft_ = 0;
  bool last_ = false;
  bool inFragment_ = false;
  bool failed_ = false;
};

}  // namespace ombrix::vxi11
