// Fuzzes the VXI-11 server's reading of a byte stream: record marking cut
// at fuzzed places, the RPC call header, every core procedure's arguments,
// the replies a client reads, and the read pieces cut from a reply. What
// decodes must encode back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vxi11/Messages.h"
#include "vxi11/Record.h"
#include "vxi11/Rpc.h"

namespace {

using namespace ombrix::vxi11;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Decodes `bytes` as a message and, when it decodes, checks that encoding
// it again gives the bytes it consumed.
template <class Message>
void RoundTrip(std::string_view bytes) {
  XdrReader in(bytes);
  Message m;
  if (!m.Decode(in)) return;
  XdrWriter out;
  m.Encode(out);
  const std::string_view used = bytes.substr(0, bytes.size() - in.Remaining());
  // Booleans and the 16-bit port are normalised on the way in: compare
  // through a second decode.
  XdrReader again(out.Bytes());
  Message m2;
  Check(m2.Decode(again) && again.Done());
  XdrWriter out2;
  m2.Encode(out2);
  Check(out2.Bytes() == out.Bytes());
  Check(out.Bytes().size() == used.size());
}

void Call(const std::string& record) {
  XdrReader in(record);
  rpc::CallHeader h;
  if (rpc::ReadCall(in, &h) != rpc::CallStatus::kOk) return;
  if (const CoreProcInfo* proc = FindCoreProc(h.procedure)) SkipArgs(in, proc->args);
  const std::string_view args(record.data() + record.size() - in.Remaining(), in.Remaining());
  RoundTrip<CreateLinkParms>(args);
  RoundTrip<WriteParms>(args);
  RoundTrip<ReadParms>(args);
  RoundTrip<GenericParms>(args);
  RoundTrip<LockParms>(args);
  RoundTrip<CreateLinkResp>(args);
  RoundTrip<WriteResp>(args);
  RoundTrip<ReadResp>(args);
  RoundTrip<ReadStbResp>(args);
  XdrReader reply(record);
  rpc::ReplyHeader rh;
  rpc::ReadReply(reply, &rh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const uint32_t requestSize = data[1] % 8;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  constexpr std::size_t kLimit = 4096;
  RecordReader reader(kLimit);
  std::string record;
  for (std::size_t at = 0; at < stream.size() && !reader.Failed(); at += step) {
    reader.Feed(stream.substr(at, step));
    Check(reader.Partial() <= kLimit);
    while (reader.Next(&record)) {
      Check(record.size() <= kLimit);
      Call(record);
      // Marked again, the record reads back as itself.
      RecordReader back(kLimit);
      back.Feed(MarkRecord(record, step));
      std::string same;
      Check(back.Next(&same) && same == record);
    }
  }

  // Reply bytes cut into read pieces lose nothing and stay in bounds.
  std::string pending(stream);
  std::string joined;
  for (int guard = 0; !pending.empty() && guard < 10000; ++guard) {
    const std::size_t before = pending.size();
    ReadPiece piece = TakeReadPiece(&pending, requestSize + 1, (data[1] & 0x80) != 0, data[0]);
    Check(piece.data.size() <= requestSize + 1 && piece.reason != 0);
    Check(pending.size() + piece.data.size() == before);
    joined += piece.data;
  }
  Check(joined == stream);
  return 0;
}
