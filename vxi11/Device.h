// What the VXI-11 server needs from the instruments it serves. The server
// owns links, channels, record marking and XDR; the program that embeds it
// (ombrixd) implements these two interfaces over its instruments.
//
// Threads: every call below is made on the thread that runs the server's
// io_context, and every callback must be invoked on that thread too (post
// it there when the work ends elsewhere).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ombrix::vxi11 {

// The error codes of the core and abort channels' replies.
enum class Error : int32_t {
  kNone = 0,
  kSyntax = 1,
  kDeviceNotAccessible = 3,
  kInvalidLinkId = 4,
  kParameter = 5,
  kChannelNotEstablished = 6,
  kOperationNotSupported = 8,
  kOutOfResources = 9,
  kDeviceLocked = 11,
  kNoLockHeld = 12,
  kIoTimeout = 15,
  kIoError = 17,
  kInvalidAddress = 21,
  kAbort = 23,
  kChannelAlreadyEstablished = 29,
};

// How long a call may wait for a lock that another client holds. Zero:
// not at all (the call fails with kDeviceLocked at once).
using LockWait = std::chrono::milliseconds;

// One link's view of one instrument, made by Devices::Open for create_link
// and destroyed by destroy_link or when the link's connection ends.
// Destroying it releases the lock it holds and abandons a message in
// progress (its callback is then never called).
class Link {
 public:
  virtual ~Link() = default;

  // Runs one program message (what device_write collected up to END, with
  // its terminator) as this link's client; `done` gets the reply bytes it
  // produced ("" when none, else lines ending in LF) or kDeviceLocked when
  // another client held the instrument longer than `wait`, or kAbort after
  // Abort(). One message at a time per link.
  virtual void Run(std::string message, LockWait wait, std::function<void(Error, std::string)> done) = 0;

  // The IEEE 488.2 status byte of this link's client (*STB? without a
  // message); the server ORs in MAV (0x10) when it holds reply bytes.
  virtual uint8_t StatusByte() = 0;
  // Device clear: empties this client's input and output and its pending
  // operations, as SDC does on a bus.
  virtual void Clear() = 0;

  // Holds the instrument for this link against every other client of the
  // server, raw sockets included. `done` gets kNone, or kDeviceLocked when
  // another client still holds it after `wait`.
  virtual void Lock(LockWait wait, std::function<void(Error)> done) = 0;
  // kNone, or kNoLockHeld when this link holds no lock.
  virtual Error Unlock() = 0;
  // From the abort channel: the message in progress ends with kAbort as
  // soon as it may (a line that already reached the instrument finishes
  // there; only its reply is dropped).
  virtual void Abort() = 0;
};

// The instruments by VXI-11 device name ("inst0", "inst1", ...).
class Devices {
 public:
  virtual ~Devices() = default;
  // A link to the named device, or null when there is none (create_link
  // then answers kDeviceNotAccessible). `client` names the peer for logs.
  virtual std::unique_ptr<Link> Open(const std::string& device, const std::string& client) = 0;
};

}  // namespace ombrix::vxi11
