// Fuzzes the device library's request exchange with fuzzed replies.
//
// A fake link per port kind answers every receive by running the real frame
// decoder over the fuzzed reply bytes, so replies can be anything a line
// can carry: damaged, truncated, too long, of the wrong command. The input:
//
//   byte 0      bit 0 USB (else serial), bit 1 access answers, bit 2 open
//               answers, bit 3 open a port first, bits 4..6 operations - 1
//   6 bytes     per operation: kind, a, b0..b3 (arguments, see Run)
//   the rest    the reply bytes, consumed by the receives in turn
//
// After each operation: the error text is zero-terminated within its area
// and is either unchanged or one of the composed texts (a prefix and a
// cause); a single request that succeeded left it alone; the information
// text is zero-terminated within the reply area and holds the reply's
// data; register values and upload progress are what the replies said;
// nothing sent is longer than the exchange buffer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/Device.h"
#include "link/Frame.h"

namespace {

using namespace ombrix::device;
namespace link = ombrix::link;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Sent {
  uint8_t command;
  std::vector<uint8_t> payload;
};

// What both fake links share, as the real ones share the instrument: one
// reply stream, and the record of what was sent and received.
struct FuzzLine {
  FuzzLine(const uint8_t* replies, size_t size) : replies(replies), size(size) {}

  const uint8_t* replies;
  size_t size;
  size_t next = 0;
  bool accessResult = true;
  bool openResult = true;
  std::vector<Sent> sent;
  // Per receive: whether a frame was decoded, its data as stored, and the
  // area's byte 1 afterwards (the upload's progress byte).
  struct Received {
    bool ok;
    uint8_t command;
    std::vector<uint8_t> data;
    uint8_t byte1;
  };
  std::vector<Received> received;
};

// One port kind's link, with its own open state, as the real links keep.
class FuzzLink final : public Link {
 public:
  FuzzLink(FuzzLine& line, PortKind kind, uint32_t rate) : line_(line), kind_(kind), rate_(rate) {}

  bool Access(int32_t port) override { return KindOf(port) == kind_ && line_.accessResult; }
  bool Open(int32_t port, uint32_t rate) override {
    Check(rate == rate_ && KindOf(port) == kind_);
    open_ = line_.openResult;
    return open_;
  }
  bool Close() override { return std::exchange(open_, false); }
  bool Purge() override { return open_; }
  bool Send(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) override {
    Check(address == 0);
    Check(length <= kMaxPayload);
    line_.sent.push_back(Sent{command, std::vector<uint8_t>(data, data + length)});
    return open_;
  }
  bool Receive(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
               uint8_t* data) override {
    Check(timeoutMs == kReplyTimeoutMs);
    // The area must arrive cleared, whatever came before.
    for (std::size_t i = 0; i < kReceiveArea; ++i) Check(data[i] == 0);
    bool ok = false;
    uint8_t replyCommand = 0, replyLength = 0;
    if (open_) {
      // Like the real links: the decoder writes straight into the area.
      ok = link::DecodeFrame(&Read, &line_, address, &replyCommand, &replyLength, data);
      *command = replyCommand;
      *length = replyLength;
    }
    line_.received.push_back(FuzzLine::Received{
        ok, replyCommand, std::vector<uint8_t>(data, data + (ok ? replyLength : 0)), data[1]});
    // The decoder never fills the byte kept for the terminating zero.
    Check(data[kReceiveArea - 1] == 0);
    return ok;
  }

 private:
  static bool Read(void* self, uint8_t* byte) {
    auto* line = static_cast<FuzzLine*>(self);
    if (line->next >= line->size) return false;  // a silent line
    *byte = line->replies[line->next++];
    return true;
  }

  FuzzLine& line_;
  PortKind kind_;
  uint32_t rate_;
  bool open_ = false;
};

const std::set<std::string>& ComposedTexts() {
  static const std::set<std::string> texts = [] {
    std::set<std::string> all;
    char text[kErrorTextSize];
    for (unsigned op = 0; op < kPrefixCount; ++op) {
      for (unsigned cause = 1; cause < kCauseCount; ++cause) {
        ComposeErrorText(op, cause, text);
        all.insert(text);
      }
    }
    return all;
  }();
  return texts;
}

uint32_t Bits(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A time in microseconds from four bytes: mostly ordinary values around the
// limits, sometimes NaN, infinities and negative zero.
double Time(const uint8_t* b) {
  switch (b[3] >> 5) {
    case 0:
      return std::nan("");
    case 1:
      return (b[0] & 1) ? INFINITY : -INFINITY;
    case 2:
      return -0.0;
    default:
      return static_cast<double>(Bits(b) & 0x1FFFFFFF) / 50.0 - 1.0;
  }
}

// One operation and the checks that follow from its own result.
void Run(Device& device, FuzzLine& links, const uint8_t* op) {
  const uint8_t kind = op[0] % 13;
  const uint8_t a = op[1];
  const uint8_t* b = op + 2;
  const std::string before = device.LastError();
  const std::size_t sentBefore = links.sent.size();
  const std::size_t receivedBefore = links.received.size();
  bool single = true;  // one request at most: success leaves the error text
  bool ok = false;

  switch (kind) {
    case 0: {
      const char* info = nullptr;
      ok = device.GetInfo(&info);
      if (ok) {
        Check(info == reinterpret_cast<const char*>(device.Buffer().data()));
        Check(strnlen(info, kReceiveArea) < kReceiveArea);
        const auto& reply = links.received.back();
        Check(std::equal(reply.data.begin(), reply.data.end(), device.Buffer().begin()));
        for (std::size_t i = reply.data.size(); i < kReceiveArea; ++i) Check(info[i] == 0);
      } else {
        Check(info == nullptr);
      }
      break;
    }
    case 1: {
      ok = device.TxDat(a | (b[0] & 1) << 8, static_cast<int32_t>(Bits(b)));
      if (links.sent.size() > sentBefore) {
        const Sent& s = links.sent.back();
        Check(s.command == kTxData && s.payload.size() == 5 && s.payload[0] == a);
        Check(Bits(s.payload.data() + 1) == Bits(b));
      }
      break;
    }
    case 2: {
      int32_t value = 0x5A5A5A5A;
      ok = device.RxDat(a, &value);
      if (ok) {
        const auto& reply = links.received.back();
        uint8_t expect[5] = {};
        std::copy_n(reply.data.begin(), std::min<std::size_t>(reply.data.size(), 5), expect);
        Check(static_cast<uint32_t>(value) == Bits(expect + 1));
      } else {
        Check(value == 0x5A5A5A5A);
      }
      break;
    }
    case 3: {
      single = false;
      const int32_t length = int32_t(b[0] | b[1] << 8) % 1100 - 50;  // a few at or below 0
      std::vector<uint8_t> image(static_cast<std::size_t>(std::max(length, 1)));
      for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + b[2]);
      ok = device.ConfigFpga(image.data(), length);
      if (links.sent.size() > sentBefore) {
        // Set FPGA config, then the image in order, 200 bytes a chunk.
        Check(links.sent[sentBefore].command == kSetFpgaConfig && links.sent[sentBefore].payload.empty());
        std::size_t offset = 0;
        for (std::size_t i = sentBefore + 1; i < links.sent.size(); ++i) {
          const Sent& s = links.sent[i];
          Check(s.command == kTxFpgaConfig);
          Check(s.payload.size() == std::min<std::size_t>(200, static_cast<std::size_t>(length) - offset));
          Check(std::equal(s.payload.begin(), s.payload.end(), image.begin() + static_cast<long>(offset)));
          offset += s.payload.size();
          // Only a progress byte other than 0 ends the upload early.
          const uint8_t progress = links.received[receivedBefore + (i - sentBefore)].byte1;
          if (i + 1 < links.sent.size()) Check(progress == 0);
        }
        const bool chunks = links.sent.size() > sentBefore + 1;
        Check(ok == (chunks && links.received.back().byte1 == 1));
        if (chunks && links.received.back().byte1 == 0) Check(offset == static_cast<std::size_t>(length));
      } else {
        Check(!ok);
      }
      break;
    }
    case 4:
    case 5:
    case 6:
    case 7: {
      const int32_t unit = static_cast<int8_t>(a) % 8;
      const double t = Time(b);
      if (kind == 4) ok = device.SetPeriod(unit, t);
      if (kind == 5) ok = device.SetDead(unit, t);
      if (kind == 6) ok = device.SetDelay(unit, t);
      if (kind == 7) ok = device.SetPulse(unit, t);
      const double low = kind == 4 ? kMinPeriod : kind == 7 ? kMinPulse : kMinTime;
      const int32_t last = kind <= 5 ? 2 : 5;
      const bool valid = unit >= 1 && unit <= last && t >= low && t <= kMaxTime;
      if (!valid) Check(links.sent.size() == sentBefore);
      break;
    }
    case 8: {
      const int32_t channel = static_cast<int8_t>(a) % 8;
      const int32_t mode = static_cast<int8_t>(b[0]) % 20;
      ok = device.SetMode(channel, mode);
      if (channel < 1 || channel > 5 || mode < 0 || mode > 15) Check(links.sent.size() == sentBefore);
      break;
    }
    case 9:
      ok = device.Enable(static_cast<int32_t>(Bits(b)));
      break;
    case 10:
      single = false;
      device.OpenPort(a % 10 - 1);
      break;
    case 11:
      single = false;
      device.ClosePort();
      Check(device.SelectedPort() == 0 && device.OpenedPort() == 0);
      break;
    case 12:
      single = false;
      links.accessResult = a & 1;
      links.openResult = a & 2;
      break;
  }

  // The error text: terminated within its area; unchanged, or a whole
  // composed text.
  const char* text = device.LastError();
  Check(strnlen(text, kErrorTextSize) < kErrorTextSize);
  if (before != text) Check(ComposedTexts().count(text) == 1);
  if (single && ok) Check(before == text);
  // Requests sent in this operation stayed within the exchange buffer.
  for (std::size_t i = sentBefore; i < links.sent.size(); ++i)
    Check(links.sent[i].payload.size() <= kMaxPayload);
  Check(device.SelectedPort() >= 0 && device.SelectedPort() <= 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::size_t operations = 1 + (flags >> 4 & 7);
  constexpr std::size_t kOpSize = 6;
  const std::size_t header = 1 + operations * kOpSize;
  if (size < header) return 0;

  FuzzLine links(data + header, size - header);
  links.accessResult = flags & 2;
  links.openResult = flags & 4;
  FuzzLink usb(links, PortKind::kUsb, kUsbRate);
  FuzzLink serial(links, PortKind::kSerial, kSerialRate);
  Device device(&usb, &serial);
  if (flags & 8) device.OpenPort((flags & 1) ? 1 : 5);
  for (std::size_t i = 0; i < operations; ++i) Run(device, links, data + 1 + i * kOpSize);
  return 0;
}
