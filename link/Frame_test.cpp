/*
 * Tests the link frame codec through a queue-backed byte source. Feed hands out queued bytes and
 * counts reads. Decode runs DecodeFrame into a Decoded whose out-values start at the sentinel
 * 0xEE, and Encode wraps EncodeFrame into a vector. Worked frames pin the exact line bytes. The
 * other tests cover round trips at many addresses and lengths, the size limit, the start-byte
 * hunt, rejections and what they leave in the out-values, and that the decoder stops at the CRC
 * byte so the next frame stays in the feed.
 */
#include "link/Frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ombrix::link {
namespace {

using Bytes = std::vector<uint8_t>;

// A transport stand-in: hands out the queued bytes one per read, then fails
// as a silent line does. Counts the reads.
struct Feed {
  Bytes bytes;
  std::size_t next = 0;
  int reads = 0;

  // Every call counts in reads, a failing one too, so a test can see that the decoder stopped
  // asking after the first failure.
  static bool Read(void* self, uint8_t* out) {
    auto* feed = static_cast<Feed*>(self);
    ++feed->reads;
    if (feed->next >= feed->bytes.size()) return false;
    *out = feed->bytes[feed->next++];
    return true;
  }
};

struct Decoded {
  bool ok;
  // 0xEE is a sentinel that no test feeds in, so a value still 0xEE shows the decoder never wrote
  // it.
  uint8_t address = 0xEE, command = 0xEE, length = 0xEE;
  uint8_t data[kMaxData] = {};
};

Decoded Decode(Feed& feed) {
  Decoded d{};
  d.address = d.command = d.length = 0xEE;
  d.ok = DecodeFrame(&Feed::Read, &feed, &d.address, &d.command, &d.length, d.data);
  return d;
}

Bytes Encode(uint8_t address, uint8_t command, const Bytes& data) {
  uint8_t out[kMaxEncodedSize];
  const std::size_t n = EncodeFrame(address, command, static_cast<uint8_t>(data.size()),
                                    data.empty() ? nullptr : data.data(), out);
  return Bytes(out, out + n);
}

struct WorkedFrame {
  uint8_t command;
  Bytes data;
  Bytes line;
};

// Each line is the start byte, command, length, data, then the CRC, with any 0xC0 or 0xDB after
// the start escaped; there is no address byte because Encode is called with address 0.
const WorkedFrame kWorkedFrames[] = {
    {0x01, {}, {0xC0, 0x01, 0x00, 0x7A}},
    {0x01, {0x00}, {0xC0, 0x01, 0x01, 0x00, 0x42}},
    {0x05, {0x12, 0x34}, {0xC0, 0x05, 0x02, 0x12, 0x34, 0xB2}},
    {0x40, {0xC0, 0xDB}, {0xC0, 0x40, 0x02, 0xDB, 0xDC, 0xDB, 0xDD, 0xB2}},
    {0x1D, {}, {0xC0, 0x1D, 0x00, 0xDB, 0xDD}},            // CRC 0xDB escaped
    {0x01, {0x1E}, {0xC0, 0x01, 0x01, 0x1E, 0xDB, 0xDC}},  // CRC 0xC0 escaped
};

TEST(FrameCodec, WorkedFramesEncodeByteForByteAndDecodeBack) {
  for (const auto& wf : kWorkedFrames) {
    SCOPED_TRACE(testing::Message() << "command " << int(wf.command));
    EXPECT_EQ(Encode(0, wf.command, wf.data), wf.line);

    Feed feed{wf.line};
    const Decoded d = Decode(feed);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.address, 0);
    EXPECT_EQ(d.command, wf.command);
    EXPECT_EQ(d.length, wf.data.size());
    EXPECT_EQ(Bytes(d.data, d.data + d.length), wf.data);
    EXPECT_EQ(feed.next, wf.line.size()) << "read past the CRC byte";
  }
}

TEST(FrameCodec, CrcOfItsOwnValueIsZero) {
  // Crc8Step(r, r) looks up entry 0, and zero in gives zero out, so feeding the register its own
  // value clears it; that is why DecodeFrame accepts a frame when the register is 0 after the CRC
  // byte.
  for (int reg = 0; reg < 256; ++reg) EXPECT_EQ(Crc8Step(uint8_t(reg), uint8_t(reg)), 0);
}

TEST(FrameCodec, EncodeWithLengthZeroDoesNotReadData) {
  uint8_t out[kMaxEncodedSize];
  // Any read through this pointer would be invalid, so a pass shows nothing was read; the 4 bytes
  // are start, command, length and CRC.
  const uint8_t* poison = reinterpret_cast<const uint8_t*>(uintptr_t{1});
  EXPECT_EQ(EncodeFrame(0, 0x06, 0, poison, out), 4u);
}

TEST(FrameCodec, EveryLengthAndAddressRoundTrips) {
  // Addresses stop at 0x7F because bit 7 marks the address byte on the line.
  for (int address : {0, 1, 5, 0x40, 0x7F}) {
    for (int length : {0, 1, 2, 199, 200, 254, 255}) {
      Bytes data(length);
      for (int i = 0; i < length; ++i) data[i] = uint8_t(i * 37 + address);  // hits 0xC0 and 0xDB
      Feed feed{Encode(uint8_t(address), 0x33, data)};
      EXPECT_LE(feed.bytes.size(), kMaxEncodedSize);
      const Decoded d = Decode(feed);
      ASSERT_TRUE(d.ok) << "address " << address << " length " << length;
      EXPECT_EQ(d.address, address);
      EXPECT_EQ(d.command, 0x33);
      EXPECT_EQ(Bytes(d.data, d.data + d.length), data);
      EXPECT_EQ(feed.next, feed.bytes.size());
    }
  }
}

TEST(FrameCodec, LongestFrameIs519BytesOnTheLine) {
  Bytes data(255, 0xC0);
  // Address 0x40 goes out as 0xC0 too; pick a command that needs no escape
  // and let the CRC fall where it may.
  const Bytes line = Encode(0x40, 0x5B, data);
  // Each of the 255 data bytes and the address byte (0x40 | 0x80 = 0xC0) take two bytes, plus the
  // start: 1 + 2 * 256 = 513 before the command, length and CRC are counted.
  EXPECT_GE(line.size(), 1 + 2 * 256u);
  EXPECT_LE(line.size(), kMaxEncodedSize);
}

TEST(FrameCodec, UnescapedStartByteInsideAFrameIsData) {
  // The decoder hunts only before the start byte, so the 0xC0 after the length is taken as the
  // first data byte, not as a new frame.
  Feed feed{{0xC0, 0x01, 0x02, 0xC0, 0x10, 0x37}};
  const Decoded d = Decode(feed);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.command, 0x01);
  EXPECT_EQ(d.length, 2);
  EXPECT_EQ(d.data[0], 0xC0);
  EXPECT_EQ(d.data[1], 0x10);
}

TEST(FrameCodec, HuntGivesUpAfter512Reads) {
  // `noise` bytes that are not a start byte, then a whole frame.
  const auto lineWithNoise = [](std::size_t noise) {
    Bytes line(noise, 0x55);
    for (uint8_t b : {0xC0, 0x01, 0x00, 0x7A}) line.push_back(b);
    return line;
  };
  {
    // 511 noise bytes plus the start byte make 512 reads, the last one the hunt allows.
    Feed feed{lineWithNoise(511)};
    EXPECT_TRUE(Decode(feed).ok);
  }
  {
    Feed feed{lineWithNoise(512)};
    const Decoded d = Decode(feed);
    EXPECT_FALSE(d.ok);
    // 512 noise bytes use up the hunt, so the start byte is never read.
    EXPECT_EQ(feed.reads, 512);
    EXPECT_EQ(d.address, 0xEE) << "no out-value may change before a start byte";
    EXPECT_EQ(d.command, 0xEE);
    EXPECT_EQ(d.length, 0xEE);
  }
}

TEST(FrameCodec, SilentLineTouchesNothing) {
  Feed feed{};
  const Decoded d = Decode(feed);
  EXPECT_FALSE(d.ok);
  // The first read fails and the decoder returns at once, before any out-value is set.
  EXPECT_EQ(feed.reads, 1);
  EXPECT_EQ(d.address, 0xEE);
  EXPECT_EQ(d.command, 0xEE);
  EXPECT_EQ(d.length, 0xEE);
}

TEST(FrameCodec, Rejections) {
  struct Case {
    const char* what;
    Bytes line;
    std::size_t consumed;  // bytes read before the decoder gave up
    uint8_t address, command, length;
  };
  // In the first case the bytes are start, command 0x01 (bit 7 clear, so no address), length 1,
  // then 0xDB followed by 0x00, which is no escape, so it stops after 5 bytes with the length
  // already 1. In the second, 0x85 gives address 5 and 0x81 in the command place has bit 7 set, so
  // the command stays 0xEE.
  const Case cases[] = {
      {"bad escape", {0xC0, 0x01, 0x01, 0xDB, 0x00, 0x42}, 5, 0, 0x01, 1},
      {"bit 7 after an address", {0xC0, 0x85, 0x81, 0x00}, 3, 5, 0xEE, 0},
      {"CRC mismatch", {0xC0, 0x05, 0x02, 0x12, 0x34, 0xB3}, 6, 0, 0x05, 2},
      {"stops before its CRC", {0xC0, 0x05, 0x02, 0x12, 0x34}, 5, 0, 0x05, 2},
      {"stops after the start byte", {0xC0}, 1, 0, 0xEE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Feed feed{c.line};
    const Decoded d = Decode(feed);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(feed.next, c.consumed);
    EXPECT_EQ(d.address, c.address);
    EXPECT_EQ(d.command, c.command);
    EXPECT_EQ(d.length, c.length);
  }
}

TEST(FrameCodec, TruncatedFrameKeepsTheDataThatCame) {
  Bytes line = Encode(0, 0x02, Bytes(10, 0x11));
  // The length byte says 10 but only four data bytes arrive, so the feed runs dry and the decoder
  // fails with the length and those four bytes already stored.
  line.resize(3 + 4);  // start, command, length, four data bytes
  Feed feed{line};
  const Decoded d = Decode(feed);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.length, 10);
  EXPECT_EQ(Bytes(d.data, d.data + 4), Bytes(4, 0x11));
}

TEST(FrameCodec, NeverReadsPastTheCrcByte) {
  Bytes line = Encode(0, 0x03, {'h', 'i'});
  const std::size_t first = line.size();
  const Bytes second = Encode(0, 0x02, {});
  line.insert(line.end(), second.begin(), second.end());
  Feed feed{line};
  ASSERT_TRUE(Decode(feed).ok);
  // The first decode ends exactly at its CRC byte, so the second starts on the next frame's start
  // byte.
  EXPECT_EQ(feed.next, first);
  const Decoded d = Decode(feed);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.command, 0x02);
}

TEST(FrameCodec, RestOfARejectedFrameIsSkippedByTheNextHunt) {
  // The bad escape stops the decoder after five bytes; the next hunt reads past 0x42 and 0x99,
  // neither a start byte, to reach the good frame.
  Bytes line = {0xC0, 0x01, 0x01, 0xDB, 0x00, 0x42, 0x99};
  const Bytes good = Encode(0, 0x02, {0x07});
  line.insert(line.end(), good.begin(), good.end());
  Feed feed{line};
  EXPECT_FALSE(Decode(feed).ok);
  const Decoded d = Decode(feed);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.data[0], 0x07);
}

}  // namespace
}  // namespace ombrix::link
