// A bridge on the USB bus through libftdi1. The kernel's serial driver is
// detached while we hold the device and attached again when we let go, so
// its tty comes back.
#include <ftdi.h>

#include <chrono>
#include <climits>
#include <new>
#include <thread>

#include "usb/Backend.h"

namespace ombrix::usb::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bridge holds received bytes until its buffer fills or this timer
// fires, so a short reply waits up to this long in the bridge: the minimum
// the bridge takes, which also keeps the empty rounds of a read short.
constexpr unsigned char kLatencyTimerMs = 1;
// Pause after a read round that brought nothing.
constexpr std::chrono::microseconds kEmptyRoundPause{500};
// Floor for libusb's own transfer time-out (0 would mean "for ever"); the
// bridge answers every read within its latency timer anyway.
constexpr std::chrono::milliseconds kMinTransferTimeout{100};

int TransferTimeout(uint32_t ms) {
  const auto floor = static_cast<uint32_t>(kMinTransferTimeout.count());
  if (ms < floor) return static_cast<int>(floor);
  return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

class FtdiDevice final : public Device {
 public:
  explicit FtdiDevice(ftdi_context* context) : ftdi_(context) {}
  ~FtdiDevice() override {
    ftdi_usb_close(ftdi_);
    ftdi_free(ftdi_);
  }

  Status Read(uint8_t* buffer, uint32_t size, uint32_t* got) override {
    // libftdi's read returns at once with what the bridge has sent, often
    // nothing: go round until the bytes are there or the time-out has
    // passed. Each round asks for a whole buffer, so one round brings a
    // whole short reply.
    const auto deadline = Clock::now() + milliseconds(readTimeoutMs_);
    *got = static_cast<uint32_t>(rx_.Take(buffer, size));
    while (*got < size) {
      int n = 0;
      rx_.Fill([&](uint8_t* room, std::size_t capacity) {
        n = ftdi_read_data(ftdi_, room, static_cast<int>(capacity));
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
      });
      if (n < 0) return kIoError;
      *got += static_cast<uint32_t>(rx_.Take(buffer + *got, size - *got));
      if (*got == size || Clock::now() >= deadline) return kOk;
      if (n == 0) std::this_thread::sleep_for(kEmptyRoundPause);
    }
    return kOk;
  }

  Status Write(const uint8_t* buffer, uint32_t size, uint32_t* written) override {
    *written = 0;
    if (size > static_cast<uint32_t>(INT_MAX)) return kInvalidParameter;
    ftdi_->usb_write_timeout = TransferTimeout(writeTimeoutMs_);
    const int n = ftdi_write_data(ftdi_, buffer, static_cast<int>(size));
    if (n < 0) return kIoError;
    *written = static_cast<uint32_t>(n);
    return kOk;
  }

  Status SetBaudRate(uint32_t rate) override {
    if (rate == 0 || rate > static_cast<uint32_t>(INT_MAX)) return kInvalidBaudRate;
    return ftdi_set_baudrate(ftdi_, static_cast<int>(rate)) == 0 ? kOk : kInvalidBaudRate;
  }

  Status SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) override {
    Framing f;
    if (!DecodeDataCharacteristics(wordLength, stopBits, parity, &f)) return kInvalidParameter;
    ftdi_parity_type p = NONE;
    switch (f.parity) {
      case serial::Parity::kNone:
        p = NONE;
        break;
      case serial::Parity::kOdd:
        p = ODD;
        break;
      case serial::Parity::kEven:
        p = EVEN;
        break;
      case serial::Parity::kMark:
        p = MARK;
        break;
      case serial::Parity::kSpace:
        p = SPACE;
        break;
    }
    const int r = ftdi_set_line_property(ftdi_, f.wordLength == 7 ? BITS_7 : BITS_8,
                                         f.stopBits == 2 ? STOP_BIT_2 : STOP_BIT_1, p);
    return r == 0 ? kOk : kIoError;
  }

  Status Purge(uint32_t mask) override {
    const bool rx = (mask & kPurgeRx) != 0;
    const bool tx = (mask & kPurgeTx) != 0;
    if (rx) rx_.Clear();
    int r = 0;
    if (rx && tx) {
      r = ftdi_tcioflush(ftdi_);
    } else if (rx) {
      r = ftdi_tciflush(ftdi_);
    } else if (tx) {
      r = ftdi_tcoflush(ftdi_);
    }
    return r == 0 ? kOk : kIoError;
  }

  Status SetTimeouts(uint32_t readMs, uint32_t writeMs) override {
    ftdi_->usb_read_timeout = TransferTimeout(readMs);
    ftdi_->usb_write_timeout = TransferTimeout(writeMs);
    return Device::SetTimeouts(readMs, writeMs);
  }

 private:
  ftdi_context* ftdi_;
};

}  // namespace

Status OpenUsbDevice(int32_t index, std::unique_ptr<Device>* device) {
  if (index < 0) return kDeviceNotFound;
  ftdi_context* context = ftdi_new();
  if (context == nullptr) return kDeviceNotOpened;  // no USB access at all

  // Vendor and product 0, 0: libftdi's own list of the usual bridges.
  ftdi_device_list* list = nullptr;
  const int count = ftdi_usb_find_all(context, &list, 0, 0);
  Status status = kDeviceNotFound;
  if (count > index) {
    ftdi_device_list* entry = list;
    for (int i = 0; i < index && entry != nullptr; ++i) entry = entry->next;
    if (entry != nullptr) {
      context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;  // libftdi 1.5 has no setter
      status = ftdi_usb_open_dev(context, entry->dev) == 0 ? kOk : kDeviceNotOpened;
    }
  }
  ftdi_list_free(&list);

  if (status == kOk) {
    ftdi_set_latency_timer(context, kLatencyTimerMs);  // a slower reply if refused, no failure
    try {
      *device = std::make_unique<FtdiDevice>(context);
      return kOk;
    } catch (const std::bad_alloc&) {
      ftdi_usb_close(context);
      status = kIoError;
    }
  }
  ftdi_free(context);
  return status;
}

}  // namespace ombrix::usb::detail
