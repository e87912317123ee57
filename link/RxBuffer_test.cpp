// The receive buffer under the frame decoder, on a line that hands its bytes
// over in reads of every size.
#include "link/RxBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "link/Frame.h"

namespace ombrix::link {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(uint8_t address, uint8_t command, const Bytes& data) {
  uint8_t out[kMaxEncodedSize];
  const std::size_t n = EncodeFrame(address, command, static_cast<uint8_t>(data.size()),
                                    data.empty() ? nullptr : data.data(), out);
  return Bytes(out, out + n);
}

// A line holding `stream` that gives at most `chunk` bytes per read, then
// nothing (a time-out) once it is used up. Counts its reads.
struct ChunkedLine {
  Bytes stream;
  std::size_t chunk = 1;
  std::size_t pos = 0;
  int reads = 0;

  std::size_t operator()(uint8_t* room, std::size_t capacity) {
    ++reads;
    const std::size_t n = std::min({chunk, capacity, stream.size() - pos});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, room);
    pos += n;
    return n;
  }
};

struct Link {
  RxBuffer buffer;
  ChunkedLine line;

  static bool ReadOne(void* self, uint8_t* byte) {
    auto* link = static_cast<Link*>(self);
    return link->buffer.Next(link->line, byte);
  }

  struct Frame {
    bool ok = false;
    uint8_t address = 0, command = 0, length = 0;
    Bytes data;
  };
  Frame Receive() {
    Frame f;
    uint8_t data[kMaxData] = {};
    f.ok = DecodeFrame(&ReadOne, this, &f.address, &f.command, &f.length, data);
    f.data.assign(data, data + f.length);
    return f;
  }
};

struct Sent {
  uint8_t address, command;
  Bytes data;
};

TEST(RxBuffer, FramesDecodeWholeAndInOrderWhateverSizeTheReadsHave) {
  Bytes longest(kMaxData);
  for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<uint8_t>(i * 7);
  const std::vector<Sent> sent = {
      {0, 0x01, {}},
      {5, 0x22, {kStartByte, kEscapeByte, 0x01, kStartByte}},
      {0, 0x33, longest},
      {0x7F, 0x44, {0x00}},
  };
  Bytes stream;
  for (const Sent& s : sent) {
    const Bytes frame = Encode(s.address, s.command, s.data);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const std::size_t first = Encode(0, 0x01, {}).size();
  // Every small size, each frame's own size, several frames at once, more
  // than the buffer holds and the whole stream in one read.
  std::vector<std::size_t> chunks;
  for (std::size_t c = 1; c <= 16; ++c) chunks.push_back(c);
  for (std::size_t c :
       {first, first + 1, first + Encode(5, 0x22, sent[1].data).size(), RxBuffer::kCapacity - 1,
        RxBuffer::kCapacity, RxBuffer::kCapacity + 1, stream.size()}) {
    chunks.push_back(c);
  }

  for (std::size_t chunk : chunks) {
    SCOPED_TRACE(::testing::Message() << "reads of " << chunk << " bytes");
    Link link;
    link.line.stream = stream;
    link.line.chunk = chunk;
    for (const Sent& s : sent) {
      const Link::Frame got = link.Receive();
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.address, s.address);
      EXPECT_EQ(got.command, s.command);
      EXPECT_EQ(got.data, s.data);
    }
    EXPECT_FALSE(link.Receive().ok) << "nothing is left to make a frame of";
    // One read per chunk and one that found the line silent: the buffer is
    // refilled only when it is empty.
    const std::size_t perRead = std::min(chunk, RxBuffer::kCapacity);
    EXPECT_EQ(link.line.reads, static_cast<int>((stream.size() + perRead - 1) / perRead) + 1);
  }
}

TEST(RxBuffer, ClearDropsTheBytesOfTheNextFramesAndTheLineGoesOn) {
  Link link;
  const Bytes a = Encode(0, 0x01, {0x10});
  const Bytes b = Encode(0, 0x02, {0x20});
  const Bytes c = Encode(0, 0x03, {0x30});
  link.line.stream = a;
  link.line.stream.insert(link.line.stream.end(), b.begin(), b.end());
  link.line.stream.insert(link.line.stream.end(), c.begin(), c.end());
  link.line.chunk = a.size() + b.size();  // a and b in one read, c in the next

  EXPECT_EQ(link.Receive().command, 0x01);
  EXPECT_FALSE(link.buffer.empty()) << "b waits in the buffer";
  link.buffer.Clear();
  EXPECT_TRUE(link.buffer.empty());
  const Link::Frame next = link.Receive();
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(next.command, 0x03) << "b must be gone, c must come whole";
}

}  // namespace
}  // namespace ombrix::link
