/*
 * Simulates the instrument's answers without any I/O. Handle sends each decoded request, by its
 * command, to a private handler that changes the instrument's state and builds one Reply. An
 * upload goes in a set order: StartUpload clears the registers and begins. Each TakeChunk must
 * then match the expected image bytes at the current offset, and the last matching chunk marks the
 * FPGA loaded. Until then, register writes and reads are refused with kCauseNotReady, and Reset
 * goes back to that power-on state.
 */
#include "sim/Instrument.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "link/Frame.h"

namespace ombrix::sim {

using device::kCauseInvalidPacket;
using device::kCauseInvalidParameters;
using device::kCauseNotReady;
using device::kGetEcho;
using device::kGetInfo;
using device::kProgressComplete;
using device::kProgressFailed;
using device::kProgressMore;
using device::kRxData;
using device::kSetFpgaConfig;
using device::kTxData;
using device::kTxFpgaConfig;

namespace {

constexpr char kModelText[] = "Ombrix-5 pulse generator";

std::vector<uint8_t> MakeBuiltinImage() {
  // A readable header, then a fixed xorshift sequence: the same bytes on
  // every run, and plenty of 0xC0 and 0xDB to exercise the escaping.
  std::vector<uint8_t> image(kBuiltinImageSize);
  static constexpr char kHeader[] = "Ombrix-5 simulated FPGA image\n";
  std::memcpy(image.data(), kHeader, sizeof kHeader - 1);
  // The fixed seed makes this a 32-bit xorshift (shifts 13, 17, 5) that yields the same image on
  // every run; each byte is the state's top eight bits.
  uint32_t state = 0x5EED1234u;
  for (std::size_t i = sizeof kHeader - 1; i < image.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    image[i] = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

}  // namespace

const std::vector<uint8_t>& BuiltinImage() {
  // A function-local static, so the image is built once, on the first call, and the same vector is
  // shared from then on.
  static const std::vector<uint8_t> image = MakeBuiltinImage();
  return image;
}

Reply ErrorReply(uint8_t command, uint8_t cause) { return Reply{command, {cause}}; }

Instrument::Instrument(std::string info, std::vector<uint8_t> image)
    : info_(std::move(info)), image_(image.empty() ? BuiltinImage() : std::move(image)) {
  // Truncating the info keeps the Info reply's data within one frame's kMaxData.
  if (info_.size() > link::kMaxData) info_.resize(link::kMaxData);
}

void Instrument::Reset() {
  fpgaLoaded_ = false;
  uploading_ = false;
  received_ = 0;
  registers_.fill(0);
}

Reply Instrument::Handle(const Request& request) {
  switch (request.command) {
    case kGetEcho:
      // Echo returns the request's data unchanged.
      return Reply{kGetEcho, request.data};
    case kGetInfo:
      return Info();
    case kSetFpgaConfig:
      return StartUpload();
    case kTxFpgaConfig:
      return TakeChunk(request.data);
    case kTxData:
      return WriteRegister(request);
    case kRxData:
      return ReadRegister(request);
    // Any unknown command gets an error reply with kCauseInvalidPacket as its cause.
    default:
      return ErrorReply(request.command, kCauseInvalidPacket);
  }
}

Reply Instrument::Info() const {
  std::string text = info_;
  // Only the built-in text follows the FPGA state; a given info string is returned as it is.
  if (text.empty()) text = std::string(kModelText) + (fpgaLoaded_ ? ", FPGA loaded" : ", FPGA not loaded");
  return Reply{kGetInfo, std::vector<uint8_t>(text.begin(), text.end())};
}

Reply Instrument::StartUpload() {
  // The registers live in the FPGA: configuring it again starts them afresh.
  fpgaLoaded_ = false;
  registers_.fill(0);
  uploading_ = true;
  received_ = 0;
  // A plain success is a kGetEcho reply with no data.
  return Reply{kGetEcho, {}};
}

Reply Instrument::TakeChunk(const std::vector<uint8_t>& chunk) {
  if (chunk.empty()) return ErrorReply(kTxFpgaConfig, kCauseInvalidParameters);
  uint8_t progress = kProgressFailed;
  // A chunk counts only if it fits in the bytes still owed and equals them; received_ never
  // exceeds the image size, so the subtraction cannot wrap. Example: image {1,2,3} and chunk
  // {1,2,3} give received_ 3, which is the full size, so the result is complete.
  if (uploading_ && chunk.size() <= image_.size() - received_ &&
      std::equal(chunk.begin(), chunk.end(), image_.begin() + static_cast<std::ptrdiff_t>(received_))) {
    received_ += chunk.size();
    progress = received_ == image_.size() ? kProgressComplete : kProgressMore;
  }
  if (progress != kProgressMore) uploading_ = false;  // complete or failed: a new upload must start over
  if (progress == kProgressComplete) fpgaLoaded_ = true;
  // The data is always two bytes, 0 and then the progress code, even when the chunk is refused.
  return Reply{kGetEcho, {0, progress}};
}

Reply Instrument::WriteRegister(const Request& request) {
  if (!fpgaLoaded_) return ErrorReply(kTxData, kCauseNotReady);
  const auto& d = request.data;
  // The data must be a register index and then four value bytes, low byte first. For example,
  // {7,150,0,0,0} sets register 7 to 150.
  if (d.size() != 5 || d[0] >= kRegisterCount) return ErrorReply(kTxData, kCauseInvalidParameters);
  registers_[d[0]] = uint32_t{d[1]} | uint32_t{d[2]} << 8 | uint32_t{d[3]} << 16 | uint32_t{d[4]} << 24;
  return Reply{kGetEcho, {}};
}

Reply Instrument::ReadRegister(const Request& request) {
  if (!fpgaLoaded_) return ErrorReply(kRxData, kCauseNotReady);
  const auto& d = request.data;
  if (d.size() != 1 || d[0] >= kRegisterCount) return ErrorReply(kRxData, kCauseInvalidParameters);
  const uint32_t value = registers_[d[0]];
  // The reply repeats the index, then gives the value low byte first, in the same layout a write
  // uses.
  return Reply{kGetEcho,
               {d[0], static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

}  // namespace ombrix::sim
