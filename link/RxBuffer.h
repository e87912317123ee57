// A small receive buffer between a transport and the frame decoder: the
// transport refills it with one read of whatever has arrived, the decoder
// takes bytes from it one at a time. Bytes after the end of a frame stay for
// the next receive; a purge clears them along with the transport's queues.
//
// Pure logic: the refill is the caller's, so each transport keeps its own
// time-out (the wait for each next byte, applied only when the buffer is
// empty).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrix::link {

class RxBuffer {
 public:
  // Room for a reply and the start of the next one; a longer burst simply
  // takes more than one refill.
  static constexpr std::size_t kCapacity = 512;

  bool empty() const { return head_ == tail_; }
  std::size_t size() const { return tail_ - head_; }

  // Drops every byte held.
  void Clear() { head_ = tail_ = 0; }

  // Moves up to `count` of the oldest bytes into `out`; how many it moved.
  std::size_t Take(uint8_t* out, std::size_t count) {
    std::size_t n = 0;
    while (n < count && head_ < tail_) out[n++] = bytes_[head_++];
    return n;
  }

  // Refills the buffer when it is empty with one call of
  // `refill(uint8_t* room, std::size_t capacity)`, which returns how many
  // bytes it stored (0 for none: a time-out or a device error). False when
  // the buffer stays empty.
  template <typename Refill>
  bool Fill(Refill&& refill) {
    if (!empty()) return true;
    const std::size_t got = refill(bytes_, kCapacity);
    head_ = 0;
    tail_ = got < kCapacity ? got : kCapacity;
    return tail_ != 0;
  }

  // The next byte, refilling through `refill` first when the buffer is empty.
  template <typename Refill>
  bool Next(Refill&& refill, uint8_t* byte) {
    if (!Fill(refill)) return false;
    *byte = bytes_[head_++];
    return true;
  }

 private:
  uint8_t bytes_[kCapacity];
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace ombrix::link
