// The tty code both link libraries share: finding the device behind a port
// name, the exclusive open, raw 8-bit line settings with an exact restore,
// and reads and frame writes with time limits.
//
// Plain functions on a file descriptor; every failure is a false (or a short
// count), never an exception, and errno is left as the failing call set it.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrix::serial {

// A whole frame write gives up after this long in all.
inline constexpr std::chrono::milliseconds kWriteLimit{1000};

// The device path behind a port name, or "" when the name names no device.
// An environment variable OMBRIX_<NAME> (OMBRIX_COM1=/dev/ttyUSB0) wins; a
// name that begins with "/" is a path; "COM1".."COM4" (any letter case) are
// /dev/ttyS0../dev/ttyS3.
std::string DevicePath(const char* name);

// Opens a tty for this process alone: open without becoming its controlling
// terminal, an advisory lock that also refuses a second open inside this
// process (and root), TIOCEXCL against other openers. The descriptor stays
// non-blocking (ReadByte and Write wait in poll against their deadlines).
// The descriptor, or -1 with nothing left open (also for a file that is no
// tty).
int OpenExclusive(const std::string& path);

// Releases the lock and the descriptor.
void Close(int fd);

// Everything about a line that the link changes: the whole termios, the
// kernel's own rates (they differ from the termios speed bits only for a
// non-standard rate) and the modem-control lines, when the device has any.
struct LineState {
  termios settings{};
  uint32_t inputRate = 0;
  uint32_t outputRate = 0;
  int modemLines = 0;
  bool hasModemLines = false;
};

// Reads the line state. False when the termios cannot be read; a device
// without modem lines (a pseudo-terminal) is no failure.
bool ReadLineState(int fd, LineState* state);

// Puts a line state back exactly: termios, rates, then the modem lines (a
// device that refuses them is no failure).
bool WriteLineState(int fd, const LineState& state);

// Sets `found` up raw and 8-bit transparent: no canonical mode, echo,
// signals, CR/LF translation or output processing; 8N1, receiver on, local
// mode, software flow control off, hardware flow control as found, a read
// returning each byte as it comes. `rate` 0 keeps the rate as found.
bool ApplyRawSettings(int fd, const termios& found, uint32_t rate);

// Changes only the rate of the line; every standard termios rate and, through
// the kernel's arbitrary-rate interface, any other one above 0.
bool SetRate(int fd, uint32_t rate);

// Word length 5..8, stop bits 1 or 2, parity none/odd/even/mark/space.
// ComposeFraming puts them into `t` (false, `t` untouched, for values out of
// range); SetFraming applies them to the line. A pseudo-terminal always runs
// 8 bits without parity, whatever it is told.
enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
bool ComposeFraming(termios* t, int wordLength, int stopBits, Parity parity);
bool SetFraming(int fd, int wordLength, int stopBits, Parity parity);

// DTR off, RTS on. A device without modem lines refuses both, and that is
// not an error; any other refusal is.
bool SetLinkModemLines(int fd);

// The rates the kernel runs the line at.
bool ReadRates(int fd, uint32_t* inputRate, uint32_t* outputRate);

// Waits up to `timeout` for a byte and reads it with one read of one byte.
// False on time-out, end of file or a device error.
bool ReadByte(int fd, std::chrono::milliseconds timeout, uint8_t* byte);

// Waits up to `timeout` for bytes and takes whatever has arrived, up to
// `capacity`, with one read. The count, or 0 on time-out, end of file or a
// device error.
std::size_t ReadAvailable(int fd, std::chrono::milliseconds timeout, uint8_t* buffer, std::size_t capacity);

// Writes `size` bytes, in one write when the line takes them, else on as
// room frees up until `limit` has passed in all.
struct WriteResult {
  std::size_t written = 0;
  bool failed = false;  // a device error (not a time-out) ended the write
};
WriteResult Write(int fd, const uint8_t* bytes, std::size_t size, std::chrono::milliseconds limit);

// Drops everything received and not yet read, and everything written and not
// yet sent.
bool Purge(int fd);

}  // namespace ombrix::serial
