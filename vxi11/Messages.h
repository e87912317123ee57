// The messages of the VXI-11 core and abort channels, laid out in XDR as
// the VXI-11 protocol has them. Each decodes from an XdrReader (false
// on short or malformed input, never reading past it) and encodes into an
// XdrWriter. Pure code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vxi11/Device.h"
#include "vxi11/Xdr.h"

namespace ombrix::vxi11 {

constexpr uint32_t kCoreProgram = 0x0607AF;
constexpr uint32_t kAbortProgram = 0x0607B0;
constexpr uint32_t kChannelVersion = 1;
constexpr uint32_t kNullProcedure = 0;
constexpr uint32_t kDeviceAbort = 1;

// The core channel's procedures, written once: the server dispatches on
// this table and the tests walk it.
enum class CoreProc : uint32_t {
  kCreateLink = 10,
  kDeviceWrite = 11,
  kDeviceRead = 12,
  kDeviceReadStb = 13,
  kDeviceTrigger = 14,
  kDeviceClear = 15,
  kDeviceRemote = 16,
  kDeviceLocal = 17,
  kDeviceLock = 18,
  kDeviceUnlock = 19,
  kDeviceEnableSrq = 20,
  kDeviceDocmd = 22,
  kDestroyLink = 23,
  kCreateIntrChan = 25,
  kDestroyIntrChan = 26,
};

// What a procedure takes, so that a reader of a call knows its arguments.
enum class Args : uint8_t {
  kCreateLink,
  kWrite,
  kRead,
  kGeneric,
  kLock,
  kLink,
  kEnableSrq,
  kDocmd,
  kRemoteFunc,
  kVoid
};

struct CoreProcInfo {
  CoreProc proc;
  const char* name;
  Args args;
};

inline constexpr CoreProcInfo kCoreProcs[] = {
    {CoreProc::kCreateLink, "create_link", Args::kCreateLink},
    {CoreProc::kDeviceWrite, "device_write", Args::kWrite},
    {CoreProc::kDeviceRead, "device_read", Args::kRead},
    {CoreProc::kDeviceReadStb, "device_readstb", Args::kGeneric},
    {CoreProc::kDeviceTrigger, "device_trigger", Args::kGeneric},
    {CoreProc::kDeviceClear, "device_clear", Args::kGeneric},
    {CoreProc::kDeviceRemote, "device_remote", Args::kGeneric},
    {CoreProc::kDeviceLocal, "device_local", Args::kGeneric},
    {CoreProc::kDeviceLock, "device_lock", Args::kLock},
    {CoreProc::kDeviceUnlock, "device_unlock", Args::kLink},
    {CoreProc::kDeviceEnableSrq, "device_enable_srq", Args::kEnableSrq},
    {CoreProc::kDeviceDocmd, "device_docmd", Args::kDocmd},
    {CoreProc::kDestroyLink, "destroy_link", Args::kLink},
    {CoreProc::kCreateIntrChan, "create_intr_chan", Args::kRemoteFunc},
    {CoreProc::kDestroyIntrChan, "destroy_intr_chan", Args::kVoid},
};
// The row of a procedure number, null for one the channel does not have.
const CoreProcInfo* FindCoreProc(uint32_t procedure);

// Device_Flags
constexpr uint32_t kFlagWaitLock = 0x01;
constexpr uint32_t kFlagEnd = 0x08;
constexpr uint32_t kFlagTermCharSet = 0x80;
// Device_ReadResp reasons
constexpr uint32_t kReasonRequestCount = 0x01;
constexpr uint32_t kReasonTermChar = 0x02;
constexpr uint32_t kReasonEnd = 0x04;
// The status byte's message-available bit.
constexpr uint8_t kStatusMav = 0x10;

// Bounds of what a peer may send in one field.
constexpr uint32_t kMaxDeviceName = 256;
constexpr uint32_t kMaxData = 16u << 20;
constexpr uint32_t kMaxSrqHandle = 40;

struct CreateLinkParms {
  int32_t clientId = 0;
  bool lockDevice = false;
  uint32_t lockTimeout = 0;  // ms
  std::string device;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

struct CreateLinkResp {
  Error error = Error::kNone;
  int32_t lid = 0;
  uint16_t abortPort = 0;
  uint32_t maxRecvSize = 0;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

struct WriteParms {
  int32_t lid = 0;
  uint32_t ioTimeout = 0;
  uint32_t lockTimeout = 0;
  uint32_t flags = 0;
  std::string data;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

struct WriteResp {
  Error error = Error::kNone;
  uint32_t size = 0;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

struct ReadParms {
  int32_t lid = 0;
  uint32_t requestSize = 0;
  uint32_t ioTimeout = 0;
  uint32_t lockTimeout = 0;
  uint32_t flags = 0;
  uint8_t termChar = 0;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

struct ReadResp {
  Error error = Error::kNone;
  uint32_t reason = 0;
  std::string data;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

struct ReadStbResp {
  Error error = Error::kNone;
  uint8_t stb = 0;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

// Device_GenericParms: readstb, trigger, clear, remote, local.
struct GenericParms {
  int32_t lid = 0;
  uint32_t flags = 0;
  uint32_t lockTimeout = 0;
  uint32_t ioTimeout = 0;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

struct LockParms {
  int32_t lid = 0;
  uint32_t flags = 0;
  uint32_t lockTimeout = 0;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
};

struct EnableSrqParms {
  int32_t lid = 0;
  bool enable = false;
  std::string handle;
  bool Decode(XdrReader& in);
};

struct DocmdParms {
  int32_t lid = 0;
  uint32_t flags = 0;
  uint32_t ioTimeout = 0;
  uint32_t lockTimeout = 0;
  int32_t cmd = 0;
  bool networkOrder = false;
  int32_t dataSize = 0;
  std::string dataIn;
  bool Decode(XdrReader& in);
};

struct RemoteFunc {
  uint32_t hostAddr = 0;
  uint16_t hostPort = 0;
  uint32_t progNum = 0;
  uint32_t progVers = 0;
  int32_t progFamily = 0;
  bool Decode(XdrReader& in);
};

// Device_Link alone (unlock, destroy_link, abort) and Device_Error alone.
bool DecodeLink(XdrReader& in, int32_t* lid);
bool DecodeError(XdrReader& in, Error* error);
void EncodeError(XdrWriter& out, Error error);
// Reads the arguments of a procedure of kind `args` without keeping them
// (validation of a call whose answer does not depend on them).
bool SkipArgs(XdrReader& in, Args args);

// The next answer to a device_read from `pending`, the reply bytes waiting
// for the link: at most `requestSize` bytes, up to and including the first
// LF (which ends a response message: END) or the term char when one is set
// (CHR). A reply that fills requestSize has REQCNT. The bytes taken leave
// `pending`.
struct ReadPiece {
  std::string data;
  uint32_t reason = 0;
};
ReadPiece TakeReadPiece(std::string* pending, uint32_t requestSize, bool termCharSet, uint8_t termChar);

// Text for a device error, for messages to people ("device locked by
// another link").
const char* ErrorText(Error error);

}  // namespace ombrix::vxi11
