/*
 * Answers portmapper calls from a fixed table of mappings. Answer reads the RPC call header,
 * checks program and version, dispatches on the procedure, and writes exactly one reply record.
 * DecodeDump reads a DUMP list back for a client. Mapping's four unsigned words serve both as
 * GETPORT's argument and as each DUMP entry.
 */
#include "vxi11/Portmap.h"

#include "vxi11/Rpc.h"

namespace ombrix::vxi11::portmap {

namespace {
// Bounds a DUMP list read back by a client.
constexpr std::size_t kMaxDumpEntries = 4096;
}  // namespace

bool Mapping::Decode(XdrReader& in) {
  return in.U32(&program) && in.U32(&version) && in.U32(&protocol) && in.U32(&port);
}

void Mapping::Encode(XdrWriter& out) const {
  out.U32(program);
  out.U32(version);
  out.U32(protocol);
  out.U32(port);
}

std::string Answer(std::string_view call, const std::vector<Mapping>& table) {
  XdrReader in(call);
  XdrWriter out;
  rpc::CallHeader h;
  switch (rpc::ReadCall(in, &h)) {
    case rpc::CallStatus::kDamaged:
      return {};
    case rpc::CallStatus::kBadRpcVersion:
      rpc::WriteRpcMismatchReply(out, h.xid);
      return out.Take();
    case rpc::CallStatus::kOk:
      break;
  }
  if (h.program != kProgram) {
    rpc::WriteAcceptedReply(out, h.xid, rpc::AcceptStat::kProgUnavail);
    return out.Take();
  }
  if (h.version != kVersion) {
    // PROG_MISMATCH reports the lowest and highest supported versions, both 2 here.
    rpc::WriteAcceptedReply(out, h.xid, rpc::AcceptStat::kProgMismatch, kVersion, kVersion);
    return out.Take();
  }
  Mapping m;
  // Each case breaks out of the switch when its arguments fail to decode or leave bytes unread,
  // which leads to the GARBAGE_ARGS reply below. Unknown procedure numbers, CALLIT among them, get
  // PROC_UNAVAIL.
  switch (static_cast<Proc>(h.procedure)) {
    case Proc::kNull:
      if (!in.Done()) break;
      rpc::WriteAcceptedReply(out, h.xid, rpc::AcceptStat::kSuccess);
      return out.Take();
    case Proc::kSet:
    case Proc::kUnset:
      if (!m.Decode(in) || !in.Done()) break;
      rpc::WriteAcceptedReply(out, h.xid, rpc::AcceptStat::kSuccess);
      out.Bool(false);
      return out.Take();
    case Proc::kGetPort: {
      if (!m.Decode(in) || !in.Done()) break;
      uint32_t port = 0;
      // The first row matching program, version and protocol wins. When no row matches, the answer
      // is port 0; for example, the core program asked over UDP.
      for (const auto& row : table) {
        if (row.program == m.program && row.version == m.version && row.protocol == m.protocol) {
          port = row.port;
          break;
        }
      }
      rpc::WriteAcceptedReply(out, h.xid, rpc::AcceptStat::kSuccess);
      out.U32(port);
      return out.Take();
    }
    case Proc::kDump:
      if (!in.Done()) break;
      rpc::WriteAcceptedReply(out, h.xid, rpc::AcceptStat::kSuccess);
      for (const auto& row : table) {
        out.Bool(true);
        row.Encode(out);
      }
      out.Bool(false);
      return out.Take();
    default:
      rpc::WriteAcceptedReply(out, h.xid, rpc::AcceptStat::kProcUnavail);
      return out.Take();
  }
  XdrWriter garbage;
  rpc::WriteAcceptedReply(garbage, h.xid, rpc::AcceptStat::kGarbageArgs);
  return garbage.Take();
}

bool DecodeDump(XdrReader& in, std::vector<Mapping>* table) {
  table->clear();
  bool more;
  // Each entry is preceded by a true bool and the list ends with false. Input that runs out before
  // that false, or more than kMaxDumpEntries entries, returns false and keeps the rows read so far
  // in table.
  while (in.Bool(&more)) {
    if (!more) return true;
    if (table->size() >= kMaxDumpEntries) return false;
    Mapping m;
    if (!m.Decode(in)) return false;
    table->push_back(m);
  }
  return false;
}

}  // namespace ombrix::vxi11::portmap
