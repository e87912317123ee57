// ONC RPC version 2 message headers: calls with AUTH_NONE credentials from
// our client, any credentials accepted (and ignored) by our servers, and the
// replies a server sends. Pure code over XdrReader/XdrWriter.
#pragma once

#include <cstdint>

#include "vxi11/Xdr.h"

namespace ombrix::vxi11::rpc {

constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kAuthNone = 0;
// RFC 5531 bounds an authentication body at 400 bytes.
constexpr uint32_t kMaxAuthBody = 400;

enum class AcceptStat : uint32_t {
  kSuccess = 0,
  kProgUnavail = 1,
  kProgMismatch = 2,
  kProcUnavail = 3,
  kGarbageArgs = 4,
  kSystemErr = 5,
};

struct CallHeader {
  uint32_t xid = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
};

enum class CallStatus {
  kOk,             // the reader stands at the procedure's arguments
  kBadRpcVersion,  // answer with RpcMismatchReply (xid is known)
  kDamaged,        // not a call, or cut short: no answer is possible
};

CallStatus ReadCall(XdrReader& in, CallHeader* call);
// A call with AUTH_NONE credentials and verifier; the arguments follow.
void WriteCall(XdrWriter& out, const CallHeader& call);

// An accepted reply. For kSuccess the results follow; for kProgMismatch
// the versions low..high are supported.
void WriteAcceptedReply(XdrWriter& out, uint32_t xid, AcceptStat stat, uint32_t low = 0, uint32_t high = 0);
// A denied reply: RPC_MISMATCH, only version 2 spoken.
void WriteRpcMismatchReply(XdrWriter& out, uint32_t xid);

struct ReplyHeader {
  uint32_t xid = 0;
  bool accepted = false;  // false: denied (RPC_MISMATCH or AUTH_ERROR)
  AcceptStat stat = AcceptStat::kSuccess;
};
// False when the bytes are no reply. Leaves the reader at the results of
// an accepted kSuccess reply.
bool ReadReply(XdrReader& in, ReplyHeader* reply);

}  // namespace ombrix::vxi11::rpc
