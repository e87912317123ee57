// The pure protocol code from worked bytes: XDR, record marking, RPC
// headers, the channels' messages, read pieces and the portmapper's answers.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "vxi11/Messages.h"
#include "vxi11/Portmap.h"
#include "vxi11/Record.h"
#include "vxi11/Rpc.h"
#include "vxi11/Xdr.h"

namespace ombrix::vxi11 {
namespace {

using namespace std::string_literals;

// Renders bytes as space-separated lowercase hex pairs so a failing EXPECT_EQ prints readable
// bytes; "\x01\xab" becomes "01 ab".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ---- XDR -------------------------------------------------------------------

struct XdrCase {
  const char* name;
  std::function<void(XdrWriter&)> write;
  // Built with the s suffix so embedded NUL bytes are kept rather than ending the string.
  std::string bytes;
};

TEST(Xdr, WorkedEncodings) {
  // Opaque data is a length word, the bytes, then zero padding to a multiple of four. "abcde"
  // takes 4 + 5 + 3 = 12 bytes, while "abcd" needs no padding.
  const XdrCase cases[] = {
      {"u32", [](XdrWriter& w) { w.U32(0x01020304); }, "\x01\x02\x03\x04"s},
      {"negative i32", [](XdrWriter& w) { w.I32(-2); }, "\xff\xff\xff\xfe"s},
      {"bool", [](XdrWriter& w) { w.Bool(true); }, "\0\0\0\1"s},
      {"empty opaque", [](XdrWriter& w) { w.Opaque(""); }, "\0\0\0\0"s},
      {"opaque padded", [](XdrWriter& w) { w.Opaque("abcde"); }, "\0\0\0\5abcde\0\0\0"s},
      {"opaque of four", [](XdrWriter& w) { w.Opaque("abcd"); }, "\0\0\0\4abcd"s},
      {"opaque with NUL", [](XdrWriter& w) { w.Opaque("\0"s); }, "\0\0\0\1\0\0\0\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XdrWriter w;
    c.write(w);
    EXPECT_EQ(Hex(w.Bytes()), Hex(c.bytes));
  }
}

TEST(Xdr, ReadsBackWhatItWrote) {
  XdrWriter w;
  w.U32(0xdeadbeef);
  w.I32(-7);
  w.Bool(false);
  w.String("inst0");
  w.Opaque("\x01\x02"s);
  XdrReader r(w.Bytes());
  uint32_t u;
  int32_t i;
  bool b;
  std::string s, o;
  // Opaque's limit of 2 equals the data's length, so a limit met exactly is accepted.
  ASSERT_TRUE(r.U32(&u) && r.I32(&i) && r.Bool(&b) && r.String(&s, 16) && r.Opaque(&o, 2));
  EXPECT_EQ(u, 0xdeadbeef);
  EXPECT_EQ(i, -7);
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "inst0");
  EXPECT_EQ(o, "\x01\x02"s);
  EXPECT_TRUE(r.Done());
}

struct BadXdr {
  const char* name;
  std::string bytes;
  // Largest length the Opaque read under test may accept.
  uint32_t maxLength;
};

TEST(Xdr, RefusesShortOverlongAndInvalidInputAndStaysFailed) {
  // Each input is cut out of a longer buffer: a read past its end would
  // find plausible bytes and pass.
  const BadXdr cases[] = {
      {"length cut short", "\0\0\0"s, 8},
      {"bytes cut short", "\0\0\0\5abc"s, 8},
      {"padding cut short", "\0\0\0\5abcde\0"s, 8},
      {"longer than allowed", "\0\0\0\5abcde\0\0\0"s, 4},
      {"length near 2^32", "\xff\xff\xff\xff"s, 0xffffffff},
  };
  // "longer than allowed" has all 12 bytes present, so only the limit of 4 can refuse it. "length
  // near 2^32" sets the limit to the same value, so only the missing bytes can refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string backing = c.bytes + std::string(64, 'x');
    XdrReader r(std::string_view(backing).substr(0, c.bytes.size()));
    std::string out;
    EXPECT_FALSE(r.Opaque(&out, c.maxLength));
    EXPECT_TRUE(r.Failed());
    // After a failure the reader stays failed, so even this U32 read is refused.
    uint32_t u;
    EXPECT_FALSE(r.U32(&u));
  }
  // An XDR bool may only be 0 or 1, so a word of 2 must not read as true.
  const std::string two = "\0\0\0\2"s;
  XdrReader notBool(two);
  bool b;
  EXPECT_FALSE(notBool.Bool(&b));
}

// ---- Record marking --------------------------------------------------------

struct MarkCase {
  const char* name;
  std::string payload;
  // Largest fragment MarkRecord may emit before it splits the payload.
  std::size_t maxFragment;
  std::string marked;
};

TEST(RecordMarking, WorkedRecords) {
  // Each fragment header is a word whose top bit marks the last fragment and whose low bits give
  // its length. "\x80\0\0\3abc" is one last fragment of 3 bytes; "abcde" with maxFragment 3
  // becomes a non-last fragment of 3 bytes, then a last one of 2. An empty record still needs a
  // last header of length 0.
  const MarkCase cases[] = {
      {"empty record", "", 100, "\x80\0\0\0"s},
      {"one fragment", "abc", 100, "\x80\0\0\3abc"s},
      {"split in two", "abcde", 3, "\0\0\0\3abc\x80\0\0\2de"s},
      {"exact multiple", "abcd", 2, "\0\0\0\2ab\x80\0\0\2cd"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(MarkRecord(c.payload, c.maxFragment)), Hex(c.marked));
    // Fed whole and fed a byte at a time, the reader gives the record back.
    for (const std::size_t step : {c.marked.size(), std::size_t{1}}) {
      // A limit of 64 is above every payload here, so no case trips it.
      RecordReader reader(64);
      for (std::size_t at = 0; at < c.marked.size(); at += step) reader.Feed(c.marked.substr(at, step));
      std::string record;
      ASSERT_TRUE(reader.Next(&record));
      EXPECT_EQ(record, c.payload);
      EXPECT_FALSE(reader.Next(&record));
    }
  }
}

TEST(RecordMarking, SeveralRecordsInOneReadComeOutInOrderAndAPartialOneWaits) {
  RecordReader reader(64);
  // The third record is cut to its 4-byte header plus "th". After the two whole records come out,
  // Partial reports 2, the length of "th".
  reader.Feed(MarkRecord("one") + MarkRecord("two", 2) + MarkRecord("three").substr(0, 6));
  std::string record;
  ASSERT_TRUE(reader.Next(&record));
  EXPECT_EQ(record, "one");
  ASSERT_TRUE(reader.Next(&record));
  EXPECT_EQ(record, "two");
  EXPECT_FALSE(reader.Next(&record));
  EXPECT_EQ(reader.Partial(), 2u);
  // The fed "ree" completes "three" from the held "th".
  reader.Feed("ree");
  ASSERT_TRUE(reader.Next(&record));
  EXPECT_EQ(record, "three");
}

TEST(RecordMarking, ARecordOverTheLimitFailsTheStreamAsItsHeaderArrives) {
  struct Case {
    const char* name;
    std::string bytes;
    bool fails;
  };
  const Case cases[] = {
      {"at the limit", MarkRecord(std::string(8, 'a')), false},
      {"one fragment over", "\x80\0\0\x09"s, true},
      {"fragments adding up to over", "\0\0\0\5abcde\x80\0\0\4"s, true},
      {"huge length", "\xff\xff\xff\xff"s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With limit 8, a header of 9, or fragments of 5 then 4 that add to 9, fails the stream from
    // the headers alone, before that much payload arrives.
    RecordReader reader(8);
    reader.Feed(c.bytes);
    EXPECT_EQ(reader.Failed(), c.fails);
    // In every case, the reader never holds more than its limit.
    EXPECT_LE(reader.Partial(), 8u);
  }
}

// ---- RPC headers -------------------------------------------------------------

TEST(Rpc, CallHeaderWorkedBytesAndBack) {
  XdrWriter w;
  rpc::WriteCall(w, {0x11223344, kCoreProgram, 1, 10});
  // Expected words: xid, message type 0 (CALL), RPC version 2, program, version 1 and procedure
  // 10. Then come AUTH_NONE credentials and verifier, each a zero flavor and a zero length, which
  // make the 16 trailing zero bytes.
  EXPECT_EQ(Hex(w.Bytes()), Hex("\x11\x22\x33\x44\0\0\0\0\0\0\0\2\0\x06\x07\xaf\0\0\0\1\0\0\0\x0a"
                                "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s));
  XdrReader r(w.Bytes());
  rpc::CallHeader h;
  ASSERT_EQ(rpc::ReadCall(r, &h), rpc::CallStatus::kOk);
  EXPECT_EQ(h.xid, 0x11223344u);
  EXPECT_EQ(h.program, kCoreProgram);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.procedure, 10u);
  EXPECT_TRUE(r.Done());
}

TEST(Rpc, CallsReadAsOkWrongVersionOrDamaged) {
  const std::string head = "\0\0\0\7\0\0\0\0"s;  // xid 7, CALL
  // RPC version 2, then the portmapper program, version 2 and procedure 3 (GETPORT).
  const std::string pmapGetport = "\0\0\0\2\0\1\x86\xa0\0\0\0\2\0\0\0\3"s;
  // Flavor 1 with a 12-byte body of 0x01 bytes.
  const std::string authUnix = "\0\0\0\1\0\0\0\x0c"s + std::string(12, '\1');
  const std::string authNone = "\0\0\0\0\0\0\0\0"s;
  struct Case {
    const char* name;
    std::string bytes;
    rpc::CallStatus status;
  };
  // A reply (message type 1) and a call without its verifier are damaged. So are credentials
  // declaring a body of 0x194 = 404 bytes, which is over 400.
  const Case cases[] = {
      {"AUTH_NONE", head + pmapGetport + authNone + authNone, rpc::CallStatus::kOk},
      {"AUTH_UNIX accepted", head + pmapGetport + authUnix + authNone, rpc::CallStatus::kOk},
      {"RPC version 3", head + "\0\0\0\3"s, rpc::CallStatus::kBadRpcVersion},
      {"a reply, not a call", "\0\0\0\7\0\0\0\1\0\0\0\2"s, rpc::CallStatus::kDamaged},
      {"verifier missing", head + pmapGetport + authNone, rpc::CallStatus::kDamaged},
      {"credentials over 400 bytes", head + pmapGetport + "\0\0\0\1\0\0\x01\x94"s + std::string(404, '\0'),
       rpc::CallStatus::kDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XdrReader r(c.bytes);
    rpc::CallHeader h;
    EXPECT_EQ(rpc::ReadCall(r, &h), c.status);
    // The xid is compared with 7 only for calls that were not damaged.
    if (c.status != rpc::CallStatus::kDamaged) {
      EXPECT_EQ(h.xid, 7u);
    }
  }
}

TEST(Rpc, RepliesWorkedBytesAndReadBack) {
  const std::string accepted =
      "\0\0\0\5\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\0"s;  // xid 5, REPLY, ACCEPTED, AUTH_NONE
  struct Case {
    const char* name;
    std::function<void(XdrWriter&)> write;
    std::string bytes;
    bool accepted;
    rpc::AcceptStat stat;
  };
  // Each accepted reply is the 20-byte prefix plus the accept_stat word, and PROG_MISMATCH adds
  // low and high versions. The RPC mismatch reply is instead denied (1) with RPC_MISMATCH (0) and
  // versions 2 and 2.
  const Case cases[] = {
      {"success", [](XdrWriter& w) { rpc::WriteAcceptedReply(w, 5, rpc::AcceptStat::kSuccess); },
       accepted + "\0\0\0\0"s, true, rpc::AcceptStat::kSuccess},
      {"program unavailable",
       [](XdrWriter& w) { rpc::WriteAcceptedReply(w, 5, rpc::AcceptStat::kProgUnavail); },
       accepted + "\0\0\0\1"s, true, rpc::AcceptStat::kProgUnavail},
      {"program mismatch",
       [](XdrWriter& w) { rpc::WriteAcceptedReply(w, 5, rpc::AcceptStat::kProgMismatch, 1, 1); },
       accepted + "\0\0\0\2\0\0\0\1\0\0\0\1"s, true, rpc::AcceptStat::kProgMismatch},
      {"procedure unavailable",
       [](XdrWriter& w) { rpc::WriteAcceptedReply(w, 5, rpc::AcceptStat::kProcUnavail); },
       accepted + "\0\0\0\3"s, true, rpc::AcceptStat::kProcUnavail},
      {"garbage arguments",
       [](XdrWriter& w) { rpc::WriteAcceptedReply(w, 5, rpc::AcceptStat::kGarbageArgs); },
       accepted + "\0\0\0\4"s, true, rpc::AcceptStat::kGarbageArgs},
      {"RPC mismatch", [](XdrWriter& w) { rpc::WriteRpcMismatchReply(w, 5); },
       "\0\0\0\5\0\0\0\1\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0\2"s, false, rpc::AcceptStat::kSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XdrWriter w;
    c.write(w);
    EXPECT_EQ(Hex(w.Bytes()), Hex(c.bytes));
    XdrReader r(w.Bytes());
    rpc::ReplyHeader h;
    ASSERT_TRUE(rpc::ReadReply(r, &h));
    EXPECT_EQ(h.xid, 5u);
    EXPECT_EQ(h.accepted, c.accepted);
    // stat is compared only for accepted replies.
    if (c.accepted) {
      EXPECT_EQ(h.stat, c.stat);
    }
  }
}

// ---- VXI-11 messages -----------------------------------------------------------

TEST(Messages, CreateLinkWorkedBytes) {
  CreateLinkParms p;
  p.clientId = 0x1234;
  p.lockDevice = true;
  p.lockTimeout = 10000;
  p.device = "inst0";
  XdrWriter w;
  p.Encode(w);
  // 10000 ms is 0x2710, and "inst0" is a length of 5, the five bytes and 3 bytes of padding.
  EXPECT_EQ(Hex(w.Bytes()), Hex("\0\0\x12\x34\0\0\0\1\0\0\x27\x10\0\0\0\5inst0\0\0\0"s));
  CreateLinkResp r;
  r.lid = 3;
  r.abortPort = 0x1f90;
  r.maxRecvSize = 0x40000;
  XdrWriter rw;
  r.Encode(rw);
  // Error 0, lid 3, the 16-bit abort port in a full word, then 0x40000.
  EXPECT_EQ(Hex(rw.Bytes()), Hex("\0\0\0\0\0\0\0\3\0\0\x1f\x90\0\4\0\0"s));
}

// Every message, encoded, decodes to the same fields; every strict prefix of
// its encoding is refused.
TEST(Messages, EachMessageRoundTripsAndRefusesEveryTruncation) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<bool(XdrReader&, std::string*)> decodeAndReencode;
  };
  // Encodes the message once and captures a decoder that rebuilds a message of the same type
  // through decltype and re-encodes it. Equal bytes then show that every field survived.
  const auto roundTrip = [](auto message) {
    XdrWriter w;
    message.Encode(w);
    // The name stays empty here; names below supplies it by index and must keep the order of
    // cases.
    return Case{"", w.Take(), [](XdrReader& in, std::string* again) {
                  decltype(message) m;
                  if (!m.Decode(in)) return false;
                  XdrWriter w2;
                  m.Encode(w2);
                  *again = w2.Take();
                  return true;
                }};
  };
  CreateLinkParms cl{7, true, 500, "inst1"};
  CreateLinkResp clr{Error::kDeviceNotAccessible, 9, 4000, 1024};
  WriteParms wp{2, 1000, 2000, kFlagEnd | kFlagWaitLock, "*IDN?\n"};
  WriteResp wr{Error::kNone, 6};
  ReadParms rp{2, 512, 1000, 0, kFlagTermCharSet, '\n'};
  ReadResp rr{Error::kNone, kReasonEnd, "Ombrix,Ombrix-5,0,1.0\n"};
  ReadStbResp sr{Error::kNone, 0x50};
  GenericParms gp{2, 1, 3000, 4000};
  LockParms lp{2, kFlagWaitLock, 5000};
  std::vector<Case> cases = {roundTrip(cl), roundTrip(clr), roundTrip(wp), roundTrip(wr), roundTrip(rp),
                             roundTrip(rr), roundTrip(sr),  roundTrip(gp), roundTrip(lp)};
  const char* names[] = {"create_link", "create_link reply", "write",   "write reply", "read",
                         "read reply",  "readstb reply",     "generic", "lock"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto& c = cases[i];
    XdrReader in(c.bytes);
    std::string again;
    ASSERT_TRUE(c.decodeAndReencode(in, &again));
    EXPECT_TRUE(in.Done());
    EXPECT_EQ(Hex(again), Hex(c.bytes));
    // Every strict prefix, down to zero bytes, must be refused, including prefixes that stop
    // inside padding, such as the 6 bytes of "*IDN?\n" padded to 8.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      XdrReader cut(std::string_view(c.bytes).substr(0, n));
      EXPECT_FALSE(c.decodeAndReencode(cut, &again)) << "prefix of " << n << " bytes";
    }
  }
}

TEST(Messages, OverlongFieldsAreRefused) {
  XdrWriter device;
  // The writer is given 257 bytes, one over the limit, and Decode must refuse them.
  CreateLinkParms{0, false, 0, std::string(kMaxDeviceName + 1, 'i')}.Encode(device);
  XdrReader in(device.Bytes());
  EXPECT_FALSE(CreateLinkParms{}.Decode(in));

  XdrWriter srq;
  srq.I32(1);
  srq.Bool(true);
  // 41 bytes against a handle limit of 40.
  srq.Opaque(std::string(kMaxSrqHandle + 1, 'h'));
  XdrReader srqIn(srq.Bytes());
  EXPECT_FALSE(EnableSrqParms{}.Decode(srqIn));
}

TEST(Messages, ProcedureTableHasEachNumberOnceAndNothingElse) {
  std::set<uint32_t> seen;
  for (const auto& row : kCoreProcs) {
    const auto number = static_cast<uint32_t>(row.proc);
    // insert's second is false for a number already seen, so a duplicate row fails here;
    // FindCoreProc must also return this very row.
    EXPECT_TRUE(seen.insert(number).second) << row.name;
    EXPECT_EQ(FindCoreProc(number), &row);
  }
  // 0 and 9 lie below the table, 21 and 24 are gaps in its numbering, and 27 and 0xffffffff lie
  // above it.
  for (const uint32_t missing : {0u, 9u, 21u, 24u, 27u, 0xffffffffu})
    EXPECT_EQ(FindCoreProc(missing), nullptr);
}

// ---- Read pieces ---------------------------------------------------------------

struct PieceCase {
  const char* name;
  std::string pending;
  uint32_t requestSize;
  bool termCharSet;
  uint8_t termChar;
  std::string data;
  uint32_t reason;
  // What must remain in pending after the piece is taken.
  std::string left;
};

TEST(ReadPieces, EndAtEachLineTermCharAndRequestCount) {
  // In "request count meets the end", "abc\n" with requestSize 4 stops at the LF with END, takes
  // all of pending and has n equal to 4, so END and REQCNT are both set. In "term char not asked
  // for", ',' is plain data because termCharSet is false.
  const PieceCase cases[] = {
      {"one line", "a,b\n", 100, false, 0, "a,b\n", kReasonEnd, ""},
      {"first of two lines", "1\n2\n", 100, false, 0, "1\n", kReasonEnd, "2\n"},
      {"request count cuts", "abcdef\n", 3, false, 0, "abc", kReasonRequestCount, "def\n"},
      {"request count meets the end", "abc\n", 4, false, 0, "abc\n", kReasonEnd | kReasonRequestCount, ""},
      {"term char first", "a,b\n", 100, true, ',', "a,", kReasonTermChar, "b\n"},
      {"term char is LF", "ab\n", 100, true, '\n', "ab\n", kReasonTermChar | kReasonEnd, ""},
      {"term char not asked for", "a,b\n", 100, false, ',', "a,b\n", kReasonEnd, ""},
      {"reply without LF ends with its last byte", "ab", 100, false, 0, "ab", kReasonEnd, ""},
      {"request size zero", "ab\n", 0, false, 0, "", kReasonRequestCount, "ab\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pending = c.pending;
    const ReadPiece piece = TakeReadPiece(&pending, c.requestSize, c.termCharSet, c.termChar);
    EXPECT_EQ(piece.data, c.data);
    EXPECT_EQ(piece.reason, c.reason);
    EXPECT_EQ(pending, c.left);
  }
}

// ---- Portmapper ------------------------------------------------------------------

std::string PortmapCall(uint32_t version, portmap::Proc proc, const std::string& args,
                        uint32_t program = portmap::kProgram) {
  // Builds a call with xid 42, then appends the raw argument bytes after the header.
  XdrWriter w;
  rpc::WriteCall(w, {42, program, version, static_cast<uint32_t>(proc)});
  return w.Bytes() + args;
}

std::string MappingArgs(uint32_t program, uint32_t version, uint32_t protocol) {
  XdrWriter w;
  // Port is 0; Answer compares only program, version and protocol for GETPORT.
  portmap::Mapping{program, version, protocol, 0}.Encode(w);
  return w.Take();
}

TEST(Portmap, AnswersFromItsTable) {
  // The portmapper itself on TCP port 111 and the core channel on TCP port 4000, which is the
  // 0x0fa0 that GETPORT must return.
  const std::vector<portmap::Mapping> table = {{portmap::kProgram, 2, portmap::kProtoTcp, 111},
                                               {kCoreProgram, 1, portmap::kProtoTcp, 4000}};
  XdrWriter success;
  rpc::WriteAcceptedReply(success, 42, rpc::AcceptStat::kSuccess);
  const std::string ok = success.Bytes();
  // Builds an accepted reply with xid 42; low and high appear in the bytes only for PROG_MISMATCH,
  // as the reply tests show.
  const auto reply = [](rpc::AcceptStat stat, uint32_t low = 0, uint32_t high = 0) {
    XdrWriter w;
    rpc::WriteAcceptedReply(w, 42, stat, low, high);
    return w.Take();
  };
  // Expected DUMP body: a true before each row and a closing false.
  XdrWriter dump;
  for (const auto& m : table) {
    dump.Bool(true);
    m.Encode(dump);
  }
  dump.Bool(false);
  XdrWriter rpcMismatch;
  rpc::WriteRpcMismatchReply(rpcMismatch, 42);
  std::string rpcV3 = PortmapCall(2, portmap::Proc::kNull, "");
  // Bytes 8 to 11 hold the RPC version word after xid and message type, so setting byte 11 turns
  // version 2 into 3.
  rpcV3[11] = 3;

  struct Case {
    const char* name;
    std::string call;
    std::string answer;
  };
  const Case cases[] = {
      {"NULL", PortmapCall(2, portmap::Proc::kNull, ""), ok},
      {"GETPORT of the core channel",
       PortmapCall(2, portmap::Proc::kGetPort, MappingArgs(kCoreProgram, 1, 6)), ok + "\0\0\x0f\xa0"s},
      {"GETPORT over UDP: not there",
       PortmapCall(2, portmap::Proc::kGetPort, MappingArgs(kCoreProgram, 1, 17)), ok + "\0\0\0\0"s},
      {"GETPORT of another version", PortmapCall(2, portmap::Proc::kGetPort, MappingArgs(kCoreProgram, 2, 6)),
       ok + "\0\0\0\0"s},
      {"DUMP", PortmapCall(2, portmap::Proc::kDump, ""), ok + dump.Bytes()},
      {"SET refused", PortmapCall(2, portmap::Proc::kSet, MappingArgs(123, 1, 6)), ok + "\0\0\0\0"s},
      {"UNSET refused", PortmapCall(2, portmap::Proc::kUnset, MappingArgs(kCoreProgram, 1, 6)),
       ok + "\0\0\0\0"s},
      {"CALLIT not served", PortmapCall(2, portmap::Proc::kCallIt, ""), reply(rpc::AcceptStat::kProcUnavail)},
      {"rpcbind version 3", PortmapCall(3, portmap::Proc::kNull, ""),
       reply(rpc::AcceptStat::kProgMismatch, 2, 2)},
      {"another program", PortmapCall(2, portmap::Proc::kNull, "", 100003),
       reply(rpc::AcceptStat::kProgUnavail)},
      {"GETPORT cut short", PortmapCall(2, portmap::Proc::kGetPort, "\0\0\0\1"s),
       reply(rpc::AcceptStat::kGarbageArgs)},
      {"NULL with arguments", PortmapCall(2, portmap::Proc::kNull, "\0\0\0\1"s),
       reply(rpc::AcceptStat::kGarbageArgs)},
      {"RPC version 3", rpcV3, rpcMismatch.Bytes()},
      {"not a call", "\0\0\0\1\0\0\0\1"s, ""},
  };
  // Comparing hex shows the empty answer for "not a call" (xid 1, message type REPLY) plainly.
  // "GETPORT cut short" and "NULL with arguments" both reach GARBAGE_ARGS, one through a failed
  // decode, the other through unread bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(portmap::Answer(c.call, table)), Hex(c.answer));
  }
}

TEST(Portmap, DumpListReadsBack) {
  const std::vector<portmap::Mapping> table = {{1, 2, 6, 3}, {4, 5, 17, 6}};
  XdrWriter w;
  for (const auto& m : table) {
    w.Bool(true);
    m.Encode(w);
  }
  w.Bool(false);
  std::vector<portmap::Mapping> back;
  XdrReader in(w.Bytes());
  ASSERT_TRUE(portmap::DecodeDump(in, &back));
  EXPECT_EQ(back, table);
  // Dropping the last 4 bytes removes the closing false, so the list never ends and DecodeDump
  // must fail.
  XdrReader cut(std::string_view(w.Bytes()).substr(0, w.Bytes().size() - 4));
  EXPECT_FALSE(portmap::DecodeDump(cut, &back));
}

}  // namespace
}  // namespace ombrix::vxi11
