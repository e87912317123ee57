// Link frames over one serial port: the whole of Korrin32 as a class, so that
// a program can hold as many ports as it has instruments. Korrin32's exports
// are a thin shell over one instance; an instrument handle owns its own.
//
// The per-byte read time-out and the 1000 ms write limit are the link's own
// (each read and write applies them), so "the port's time-outs" of the
// classic serial API reduce to the read time-out kept here; VMIN and VTIME
// travel with the termios, which is saved and put back whole.
//
// One instance is used by one thread at a time; different instances share
// nothing and may run in parallel.
#pragma once

#include <chrono>
#include <cstdint>

#include "link/RxBuffer.h"
#include "serial/TtyPort.h"

namespace ombrix::serial {

inline constexpr std::chrono::milliseconds kOpenReadTimeout{1000};

class SerialLink {
 public:
  SerialLink() = default;
  // Puts the line back and lets go of a port still open.
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // True when the named port (a name serial::DevicePath knows, or a path) can
  // be opened now; it is released again at once and the open port, if any,
  // is not touched.
  static bool Access(const char* name);

  // Opens the port exclusively, saves its line state, sets it up raw 8N1 at
  // `rate` with DTR off and RTS on, and empties both queues. False at the
  // first step that fails; a port that did open stays held until Close. A
  // port already open is not closed first: callers close first.
  bool Open(const char* name, uint32_t rate);

  // Puts the saved line state back and closes the port. False when no port
  // is open or the restore fails (the port then stays open), unless the
  // device has gone away: then it is closed all the same.
  bool Close();

  bool IsOpen() const { return fd_ >= 0; }

  // One encoded frame, written whole within the write limit.
  bool TxFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
  // One frame, waiting at most `timeoutMs` for each byte (the time-out stays
  // in force afterwards). `data` needs room for 255 bytes. Bytes are read
  // in one call of whatever has arrived into the link's receive buffer;
  // bytes after the frame stay there for the next receive.
  bool RxFrame(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length, uint8_t* data);

  // Modem-line and queue calls with the classic serial API's codes and bits
  // (korrin32.h lists them).
  bool SetModemLines(uint32_t functionCode);
  bool GetModemLines(uint32_t* modemStatus);
  // Empties both queues and the receive buffer.
  bool Purge();
  bool Flush();
  bool GetMask(uint32_t* eventMask);
  bool SetMask(uint32_t eventMask);
  // Blocks until an observable event of the mask occurs (received bytes and
  // the modem lines CTS, DSR, RING, carrier); fails at once for a mask with
  // nothing observable, and when the device goes away.
  bool WaitEvent(uint32_t* events);

 private:
  int ModemIoctl(unsigned long request, int line);

  int fd_ = -1;
  serial::LineState working_;
  serial::LineState saved_;
  // Whether `saved_` belongs to `fd_`: an Open that failed before it saved
  // anything leaves nothing to put back, and its Close only closes.
  bool savedForFd_ = false;
  std::chrono::milliseconds readTimeout_{0};
  // Received and not yet decoded; emptied by Open, Close and Purge.
  link::RxBuffer rx_;
  uint32_t eventMask_ = 0;
};

}  // namespace ombrix::serial
