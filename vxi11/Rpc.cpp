/*
 * Encodes and decodes ONC RPC call and reply headers as XDR words. The readers consume a header
 * and leave the XdrReader at the body; the writers emit a header to which the caller appends
 * arguments or results. Authentication is only skipped on input and only written as AUTH_NONE with
 * an empty body.
 */
#include "vxi11/Rpc.h"

namespace ombrix::vxi11::rpc {

namespace {
constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kRpcMismatch = 0;

bool SkipAuth(XdrReader& in) {
  uint32_t flavor;
  // Reads the flavor word, then the opaque body, refusing a body over kMaxAuthBody bytes; ReadCall
  // calls it twice, for credentials and verifier.
  return in.U32(&flavor) && in.SkipOpaque(kMaxAuthBody);
}

void WriteNullAuth(XdrWriter& out) {
  out.U32(kAuthNone);
  out.Opaque({});
}
}  // namespace

CallStatus ReadCall(XdrReader& in, CallHeader* call) {
  uint32_t type, rpcVersion;
  // The xid is read first, so a call with the wrong RPC version can still be answered under its
  // xid.
  if (!in.U32(&call->xid) || !in.U32(&type) || type != kCall || !in.U32(&rpcVersion)) {
    return CallStatus::kDamaged;
  }
  if (rpcVersion != kRpcVersion) return CallStatus::kBadRpcVersion;
  if (!in.U32(&call->program) || !in.U32(&call->version) || !in.U32(&call->procedure) || !SkipAuth(in) ||
      !SkipAuth(in)) {
    return CallStatus::kDamaged;
  }
  return CallStatus::kOk;
}

void WriteCall(XdrWriter& out, const CallHeader& call) {
  out.U32(call.xid);
  out.U32(kCall);
  out.U32(kRpcVersion);
  out.U32(call.program);
  out.U32(call.version);
  out.U32(call.procedure);
  WriteNullAuth(out);
  WriteNullAuth(out);
}

void WriteAcceptedReply(XdrWriter& out, uint32_t xid, AcceptStat stat, uint32_t low, uint32_t high) {
  out.U32(xid);
  out.U32(kReply);
  out.U32(kMsgAccepted);
  WriteNullAuth(out);
  out.U32(static_cast<uint32_t>(stat));
  if (stat == AcceptStat::kProgMismatch) {
    out.U32(low);
    out.U32(high);
  }
}

void WriteRpcMismatchReply(XdrWriter& out, uint32_t xid) {
  out.U32(xid);
  out.U32(kReply);
  out.U32(kMsgDenied);
  out.U32(kRpcMismatch);
  out.U32(kRpcVersion);
  out.U32(kRpcVersion);
}

bool ReadReply(XdrReader& in, ReplyHeader* reply) {
  uint32_t type, replyStat;
  if (!in.U32(&reply->xid) || !in.U32(&type) || type != kReply || !in.U32(&replyStat)) return false;
  // A denied reply is reported without reading its reject body.
  if (replyStat == kMsgDenied) {
    reply->accepted = false;
    return true;
  }
  if (replyStat != kMsgAccepted || !SkipAuth(in)) return false;
  uint32_t stat;
  // Stats past kSystemErr are refused, so the cast below only yields declared enumerators.
  if (!in.U32(&stat) || stat > static_cast<uint32_t>(AcceptStat::kSystemErr)) return false;
  reply->accepted = true;
  reply->stat = static_cast<AcceptStat>(stat);
  if (reply->stat == AcceptStat::kProgMismatch) {
    uint32_t low, high;
    if (!in.U32(&low) || !in.U32(&high)) return false;
  }
  return true;
}

}  // namespace ombrix::vxi11::rpc
