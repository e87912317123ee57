/*
 * Frames outgoing records into fragments and puts incoming ones back together. MarkRecord writes a
 * big-endian header before each slice. RecordReader::Feed switches between collecting four header
 * bytes and copying fragment bytes, and queues a record when its last fragment is complete so that
 * Next can hand it out.
 */
#include "vxi11/Record.h"

#include <algorithm>

namespace ombrix::vxi11 {

namespace {
void AppendHeader(std::string* out, uint32_t header) {
  const char be[4] = {static_cast<char>(header >> 24), static_cast<char>(header >> 16),
                      static_cast<char>(header >> 8), static_cast<char>(header)};
  out->append(be, 4);
}
}  // namespace

std::string MarkRecord(std::string_view payload, std::size_t maxFragment) {
  // The lower bound of 1 keeps the division below from being by zero. For a 10-byte payload with
  // maxFragment 4, the headers are 4, 4 and 0x80000002, and the reservation is 10 + 4 * 3 = 22
  // bytes.
  maxFragment = std::clamp<std::size_t>(maxFragment, 1, kMaxFragmentLength);
  std::string out;
  out.reserve(payload.size() + 4 * (payload.size() / maxFragment + 1));
  std::size_t at = 0;
  // A do-loop, so an empty payload still gets one header, 0x80000000.
  do {
    const std::size_t n = std::min(maxFragment, payload.size() - at);
    const bool last = at + n == payload.size();
    AppendHeader(&out, static_cast<uint32_t>(n) | (last ? kLastFragment : 0));
    out.append(payload.data() + at, n);
    at += n;
  } while (at < payload.size());
  return out;
}

void RecordReader::Feed(std::string_view bytes) {
  while (!failed_ && !bytes.empty()) {
    if (!inFragment_) {
      header_[headerBytes_++] = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      if (headerBytes_ < 4) continue;
      headerBytes_ = 0;
      const uint32_t header = uint32_t{header_[0]} << 24 | uint32_t{header_[1]} << 16 |
                              uint32_t{header_[2]} << 8 | uint32_t{header_[3]};
      last_ = (header & kLastFragment) != 0;
      fragmentLeft_ = header & ~kLastFragment;
      // Written as a subtraction so no sum can overflow. This check keeps current_ within
      // maxRecord_, so the subtraction cannot wrap. With a limit of 100 and 60 bytes held, a
      // 50-byte fragment fails the stream.
      if (fragmentLeft_ > maxRecord_ - current_.size()) {
        failed_ = true;
        current_.clear();
        return;
      }
      inFragment_ = true;
    }
    const std::size_t n = std::min(fragmentLeft_, bytes.size());
    current_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    fragmentLeft_ -= n;
    if (fragmentLeft_ == 0) {
      inFragment_ = false;
      if (last_) {
        ready_.push_back(std::move(current_));
        current_.clear();
      }
    }
  }
}

bool RecordReader::Next(std::string* record) {
  if (ready_.empty()) return false;
  *record = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

}  // namespace ombrix::vxi11
