#include "device/Device.h"

#include <algorithm>
#include <cstring>

namespace ombrix::device {

namespace {

bool ValidIndex(int32_t index, int32_t last) { return index >= 1 && index <= last; }

}  // namespace

// ---- Ports ------------------------------------------------------------------

Link* Device::LinkOf(int32_t port) const {
  switch (KindOf(port)) {
    case PortKind::kUsb:
      return usb_;
    case PortKind::kSerial:
      return serial_;
    case PortKind::kNone:
      break;
  }
  return nullptr;
}

bool Device::AccessPort(int32_t port) {
  Link* link = LinkOf(port);
  return link != nullptr && link->Access(port);
}

bool Device::OpenPort(int32_t port) {
  Link* link = LinkOf(port);
  if (link == nullptr) return false;
  const bool opened = link->Open(port, KindOf(port) == PortKind::kUsb ? kUsbRate : kSerialRate);
  // Selected even when the open failed, so that the next request retries.
  selected_ = port;
  if (opened) open_ = port;
  return opened;
}

void Device::ClosePort() {
  CloseLink();
  selected_ = 0;
}

void Device::CloseLink() {
  // The link's close is called whenever a port of its kind is selected, also
  // when it is not open now: closing a closed link does no harm.
  if (Link* link = LinkOf(selected_)) link->Close();
  open_ = 0;
}

// ---- Exchange -----------------------------------------------------------------

bool Device::RecordError(unsigned op, unsigned cause) {
  const unsigned known = std::min(cause, unsigned(kCauseCount - 1));
  if (known == kCauseNone) return true;
  ComposeErrorText(op, known, errorText_.data());
  lastCause_ = static_cast<uint8_t>(known);
  ++errorCount_;
  return false;
}

bool Device::Exchange(uint8_t command, uint8_t length) {
  Link* link = LinkOf(selected_);
  if (link == nullptr) return false;
  if (open_ == 0 && AccessPort(selected_)) {
    // Whether the open worked shows in the reply or its absence.
    OpenPort(selected_);
  }

  // Bytes that wait in the receive queue now cannot answer this request: a
  // reply that came after its request had given up would otherwise be taken
  // for this one's, and every later reply for its predecessor's.
  link->Purge();
  link->Send(0, command, length, buffer_.data());

  // Cleared whole: bytes a reply does not carry read as 0, and a text in it
  // stays terminated whatever the reply's length.
  buffer_.fill(0);
  uint8_t address = 0;
  uint8_t replyCommand = 0;
  uint8_t replyLength = 0;
  const bool received = link->Receive(kReplyTimeoutMs, &address, &replyCommand, &replyLength, buffer_.data());

  const Verdict verdict = JudgeReply(received, replyCommand, buffer_[0]);
  if (verdict.ok) return true;
  const bool result = RecordError(verdict.op, verdict.cause);
  // A lost instrument: drop the link, keep the port, reconnect next time.
  if (!received) CloseLink();
  return result;
}

// ---- Register commands ----------------------------------------------------------

bool Device::GetInfo(const char** info) {
  if (!Exchange(kGetInfo, 0)) return false;
  if (info != nullptr) *info = reinterpret_cast<const char*>(buffer_.data());
  return true;
}

bool Device::TxDat(int32_t reg, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  buffer_[0] = static_cast<uint8_t>(reg & 0xFF);
  buffer_[1] = static_cast<uint8_t>(bits);
  buffer_[2] = static_cast<uint8_t>(bits >> 8);
  buffer_[3] = static_cast<uint8_t>(bits >> 16);
  buffer_[4] = static_cast<uint8_t>(bits >> 24);
  return Exchange(kTxData, 5);
}

bool Device::RxDat(int32_t reg, int32_t* value) {
  buffer_[0] = static_cast<uint8_t>(reg & 0xFF);
  if (!Exchange(kRxData, 1)) return false;
  const uint32_t bits = uint32_t(buffer_[1]) | uint32_t(buffer_[2]) << 8 | uint32_t(buffer_[3]) << 16 |
                        uint32_t(buffer_[4]) << 24;
  if (value != nullptr) *value = static_cast<int32_t>(bits);
  return true;
}

bool Device::SetPeriod(int32_t generator, double microseconds) {
  if (!ValidIndex(generator, 2) || !InRange(microseconds, kMinPeriod, kMaxTime)) {
    return RecordError(kOpSetPeriod, kCauseInvalidParameters);
  }
  return TxDat(PeriodRegister(generator), static_cast<int32_t>(MicrosecondsToTicks(microseconds, true)));
}

bool Device::SetDead(int32_t input, double microseconds) {
  if (!ValidIndex(input, 2) || !InRange(microseconds, kMinTime, kMaxTime)) {
    return RecordError(kOpSetDead, kCauseInvalidParameters);
  }
  return TxDat(DeadRegister(input), static_cast<int32_t>(MicrosecondsToTicks(microseconds, false)));
}

bool Device::SetDelay(int32_t channel, double microseconds) {
  if (!ValidIndex(channel, 5) || !InRange(microseconds, kMinTime, kMaxTime)) {
    return RecordError(kOpSetDelay, kCauseInvalidParameters);
  }
  return TxDat(DelayRegister(channel), static_cast<int32_t>(MicrosecondsToTicks(microseconds, false)));
}

bool Device::SetPulse(int32_t channel, double microseconds) {
  if (!ValidIndex(channel, 5) || !InRange(microseconds, kMinPulse, kMaxTime)) {
    return RecordError(kOpSetPulse, kCauseInvalidParameters);
  }
  return TxDat(PulseRegister(channel), static_cast<int32_t>(MicrosecondsToTicks(microseconds, true)));
}

bool Device::SetMode(int32_t channel, int32_t mode) {
  if (!ValidIndex(channel, 5) || mode < 0 || mode > kModeMax) {
    return RecordError(kOpSetMode, kCauseInvalidParameters);
  }
  return TxDat(ModeRegister(channel), mode);
}

bool Device::Enable(int32_t flags) { return TxDat(kEnableRegister, flags); }

// ---- FPGA upload ------------------------------------------------------------------

bool Device::ConfigFpga(const void* data, int32_t length, const std::function<void(double)>& progressTo,
                        bool stopWhenSilent) {
  // With no port selected there is nobody to send the image to.
  if (selected_ == 0) return false;
  if (length > 0 && data == nullptr) return false;
  // An exchange that got no reply has dropped the link (open_ is 0 after
  // it); one that got any reply has it open.
  Exchange(kSetFpgaConfig, 0);  // the upload goes on whatever it answered
  if (stopWhenSilent && open_ == 0) return false;

  const auto* next = static_cast<const uint8_t*>(data);
  int32_t remaining = length;
  uint8_t progress = kProgressMore;
  while (remaining > 0 && progress == kProgressMore) {
    const auto chunk = static_cast<uint8_t>(std::min<int32_t>(remaining, kMaxPayload));
    std::memcpy(buffer_.data(), next, chunk);
    // A missing reply leaves the buffer cleared, so the upload goes on; the
    // exchange has recorded the error and reconnects on the next chunk.
    Exchange(kTxFpgaConfig, chunk);
    if (stopWhenSilent && open_ == 0) return false;
    progress = buffer_[1];
    next += chunk;
    remaining -= chunk;
    if (progressTo) progressTo(static_cast<double>(length - remaining) / length);
  }
  return progress == kProgressComplete;
}

}  // namespace ombrix::device
