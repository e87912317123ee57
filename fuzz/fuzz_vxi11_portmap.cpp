// Fuzzes the portmapper's answer to a datagram or record: whatever comes
// in, the answer is empty (no call to answer) or a well-formed reply to the
// same transaction.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vxi11/Portmap.h"
#include "vxi11/Rpc.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::vxi11;
  static const std::vector<portmap::Mapping> table = {
      {portmap::kProgram, portmap::kVersion, portmap::kProtoTcp, 111},
      {portmap::kProgram, portmap::kVersion, portmap::kProtoUdp, 111},
      {0x0607AF, 1, portmap::kProtoTcp, 4000},
  };
  const std::string call(reinterpret_cast<const char*>(data), size);
  const std::string answer = portmap::Answer(call, table);
  if (answer.empty()) return 0;
  XdrReader callIn(call);
  uint32_t xid = 0;
  Check(callIn.U32(&xid));
  XdrReader in(answer);
  rpc::ReplyHeader reply;
  Check(rpc::ReadReply(in, &reply));
  Check(reply.xid == xid);
  if (reply.accepted && reply.stat == rpc::AcceptStat::kSuccess && in.Remaining() > 4) {
    std::vector<portmap::Mapping> dump;
    Check(portmap::DecodeDump(in, &dump) && dump == table);
  }
  return 0;
}
