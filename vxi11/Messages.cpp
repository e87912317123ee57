/*
 * Encodes and decodes each VXI-11 core-channel message as a fixed sequence of XDR fields. Encode
 * and Decode use the same field order, so a message survives a round trip. Decoders chain their
 * reads with &&, so they stop at the first failed read and leave later fields unchanged.
 * FindCoreProc and SkipArgs map a procedure number to its argument kind and parse those arguments
 * without keeping them. TakeReadPiece cuts the next device_read answer out of the bytes queued for
 * a link.
 */
#include "vxi11/Messages.h"

#include <algorithm>

namespace ombrix::vxi11 {

namespace {
// XDR carries a 16-bit field in a full 4-byte word, and the cast keeps only its low 16 bits: a
// word of 0x00011F90 gives 0x1F90.
bool DecodeU16(XdrReader& in, uint16_t* value) {
  uint32_t u;
  if (!in.U32(&u)) return false;
  *value = static_cast<uint16_t>(u);
  return true;
}
}  // namespace

// Scans kCoreProcs in order and returns a pointer into that constexpr table, so the pointer stays
// valid for the whole program. Numbers the enum skips, such as 21 or 24, give null.
const CoreProcInfo* FindCoreProc(uint32_t procedure) {
  for (const auto& row : kCoreProcs) {
    if (static_cast<uint32_t>(row.proc) == procedure) return &row;
  }
  return nullptr;
}

// Any 32-bit value is cast to Error, including ones with no enumerator; ErrorText gives those its
// fallback text.
bool DecodeError(XdrReader& in, Error* error) {
  int32_t e;
  if (!in.I32(&e)) return false;
  *error = static_cast<Error>(e);
  return true;
}

void EncodeError(XdrWriter& out, Error error) { out.I32(static_cast<int32_t>(error)); }

bool DecodeLink(XdrReader& in, int32_t* lid) { return in.I32(lid); }

// Field order must match Encode. A device name longer than kMaxDeviceName (256) bytes is refused.
bool CreateLinkParms::Decode(XdrReader& in) {
  return in.I32(&clientId) && in.Bool(&lockDevice) && in.U32(&lockTimeout) &&
         in.String(&device, kMaxDeviceName);
}
void CreateLinkParms::Encode(XdrWriter& out) const {
  out.I32(clientId);
  out.Bool(lockDevice);
  out.U32(lockTimeout);
  out.String(device);
}

bool CreateLinkResp::Decode(XdrReader& in) {
  return DecodeError(in, &error) && in.I32(&lid) && DecodeU16(in, &abortPort) && in.U32(&maxRecvSize);
}
void CreateLinkResp::Encode(XdrWriter& out) const {
  EncodeError(out, error);
  out.I32(lid);
  out.U32(abortPort);
  out.U32(maxRecvSize);
}

bool WriteParms::Decode(XdrReader& in) {
  return in.I32(&lid) && in.U32(&ioTimeout) && in.U32(&lockTimeout) && in.U32(&flags) &&
         in.Opaque(&data, kMaxData);
}
void WriteParms::Encode(XdrWriter& out) const {
  out.I32(lid);
  out.U32(ioTimeout);
  out.U32(lockTimeout);
  out.U32(flags);
  out.Opaque(data);
}

bool WriteResp::Decode(XdrReader& in) { return DecodeError(in, &error) && in.U32(&size); }
void WriteResp::Encode(XdrWriter& out) const {
  EncodeError(out, error);
  out.U32(size);
}

bool ReadParms::Decode(XdrReader& in) {
  uint32_t c;
  if (!(in.I32(&lid) && in.U32(&requestSize) && in.U32(&ioTimeout) && in.U32(&lockTimeout) &&
        in.U32(&flags) && in.U32(&c))) {
    return false;
  }
  // The term char travels as a full XDR word, and only its low byte is kept.
  termChar = static_cast<uint8_t>(c);
  return true;
}
void ReadParms::Encode(XdrWriter& out) const {
  out.I32(lid);
  out.U32(requestSize);
  out.U32(ioTimeout);
  out.U32(lockTimeout);
  out.U32(flags);
  out.U32(termChar);
}

bool ReadResp::Decode(XdrReader& in) {
  return DecodeError(in, &error) && in.U32(&reason) && in.Opaque(&data, kMaxData);
}
void ReadResp::Encode(XdrWriter& out) const {
  EncodeError(out, error);
  out.U32(reason);
  out.Opaque(data);
}

bool ReadStbResp::Decode(XdrReader& in) {
  uint32_t u;
  if (!DecodeError(in, &error) || !in.U32(&u)) return false;
  stb = static_cast<uint8_t>(u);
  return true;
}
void ReadStbResp::Encode(XdrWriter& out) const {
  EncodeError(out, error);
  out.U32(stb);
}

bool GenericParms::Decode(XdrReader& in) {
  return in.I32(&lid) && in.U32(&flags) && in.U32(&lockTimeout) && in.U32(&ioTimeout);
}
void GenericParms::Encode(XdrWriter& out) const {
  out.I32(lid);
  out.U32(flags);
  out.U32(lockTimeout);
  out.U32(ioTimeout);
}

bool LockParms::Decode(XdrReader& in) { return in.I32(&lid) && in.U32(&flags) && in.U32(&lockTimeout); }
void LockParms::Encode(XdrWriter& out) const {
  out.I32(lid);
  out.U32(flags);
  out.U32(lockTimeout);
}

bool EnableSrqParms::Decode(XdrReader& in) {
  return in.I32(&lid) && in.Bool(&enable) && in.Opaque(&handle, kMaxSrqHandle);
}

bool DocmdParms::Decode(XdrReader& in) {
  return in.I32(&lid) && in.U32(&flags) && in.U32(&ioTimeout) && in.U32(&lockTimeout) && in.I32(&cmd) &&
         in.Bool(&networkOrder) && in.I32(&dataSize) && in.Opaque(&dataIn, kMaxData);
}

bool RemoteFunc::Decode(XdrReader& in) {
  return in.U32(&hostAddr) && DecodeU16(in, &hostPort) && in.U32(&progNum) && in.U32(&progVers) &&
         in.I32(&progFamily);
}

// Parses into a temporary that is then discarded, so only success or failure matters; kVoid reads
// nothing and succeeds. The final return false is reached only for an Args value outside the
// listed enumerators. This function does not check whether input remains after the arguments.
bool SkipArgs(XdrReader& in, Args args) {
  switch (args) {
    case Args::kCreateLink:
      return CreateLinkParms{}.Decode(in);
    case Args::kWrite:
      return WriteParms{}.Decode(in);
    case Args::kRead:
      return ReadParms{}.Decode(in);
    case Args::kGeneric:
      return GenericParms{}.Decode(in);
    case Args::kLock:
      return LockParms{}.Decode(in);
    case Args::kLink: {
      int32_t lid;
      return DecodeLink(in, &lid);
    }
    case Args::kEnableSrq:
      return EnableSrqParms{}.Decode(in);
    case Args::kDocmd:
      return DocmdParms{}.Decode(in);
    case Args::kRemoteFunc:
      return RemoteFunc{}.Decode(in);
    case Args::kVoid:
      return true;
  }
  return false;
}

// Scans at most min(pending size, requestSize) bytes and stops after the first byte that sets a
// reason. The term-char test runs first, so a term char of LF sets both CHR and END on the same
// byte. Example: pending "1\n2\n" with requestSize 100 stops at n=2 with END, returns "1\n" and
// leaves "2\n".
ReadPiece TakeReadPiece(std::string* pending, uint32_t requestSize, bool termCharSet, uint8_t termChar) {
  ReadPiece piece;
  const std::size_t limit = std::min<std::size_t>(pending->size(), requestSize);
  std::size_t n = 0;
  while (n < limit) {
    const auto c = static_cast<uint8_t>((*pending)[n++]);
    if (termCharSet && c == termChar) piece.reason |= kReasonTermChar;
    if (c == '\n') piece.reason |= kReasonEnd;
    if (piece.reason != 0) break;
  }
  // A reply that did not end in LF still ends its message with its last byte.
  if (n == pending->size() && n > 0) piece.reason |= kReasonEnd;
  // REQCNT is checked against requestSize itself, so requestSize 0 takes nothing, still reports
  // REQCNT and leaves pending whole.
  if (n == requestSize) piece.reason |= kReasonRequestCount;
  piece.data = pending->substr(0, n);
  pending->erase(0, n);
  return piece;
}

// Returns string literals with static storage; values outside the enumerators reach the text after
// the switch.
const char* ErrorText(Error error) {
  switch (error) {
    case Error::kNone:
      return "no error";
    case Error::kSyntax:
      return "syntax error";
    case Error::kDeviceNotAccessible:
      return "no such device";
    case Error::kInvalidLinkId:
      return "invalid link identifier";
    case Error::kParameter:
      return "parameter error";
    case Error::kChannelNotEstablished:
      return "channel not established";
    case Error::kOperationNotSupported:
      return "operation not supported";
    case Error::kOutOfResources:
      return "out of resources";
    case Error::kDeviceLocked:
      return "device locked by another link";
    case Error::kNoLockHeld:
      return "no lock held by this link";
    case Error::kIoTimeout:
      return "I/O timeout";
    case Error::kIoError:
      return "I/O error";
    case Error::kInvalidAddress:
      return "invalid address";
    case Error::kAbort:
      return "aborted";
    case Error::kChannelAlreadyEstablished:
      return "channel already established";
  }
  return "unknown device error";
}

}  // namespace ombrix::vxi11
