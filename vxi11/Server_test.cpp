// The VXI-11 server over loopback against fake instruments, through our
// client and through raw RPC records where a test must shape the calls.
#include "vxi11/Server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "vxi11/Client.h"
#include "vxi11/Messages.h"
#include "vxi11/Portmap.h"
#include "vxi11/Record.h"
#include "vxi11/Rpc.h"
#include "vxi11/tests/FakeDevices.h"

namespace ombrix::vxi11 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::FakeCounters;
using testing::FakeDevices;

// Every server, client and raw socket in these tests binds or connects to this address, so no
// traffic leaves the host.
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A server with fake instruments on its own thread.
class Served {
 public:
  // Fills in what a test leaves unset: one loopback listener on a free port, and kAuto turned into
  // kNone, so a test only uses a portmapper when it asks for one. Open runs before the io thread
  // starts, so a failure shows up while the test is still being constructed.
  explicit Served(ServerOptions options = {}, int devices = 1) : devices_(io_, devices) {
    if (options.listen.empty()) options.listen = {tcp::endpoint(kLoopback, 0)};
    if (options.portmap == Portmap::kAuto) options.portmap = Portmap::kNone;
    // The server calls this on the io thread while tests call Log() from the main thread, hence
    // the mutex; each line ends in a newline, so find() can match inside the accumulated text.
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<Server>(io_, devices_, std::move(options));
    std::string error;
    opened_ = server_->Open(&error);
    EXPECT_TRUE(opened_) << error;
    // The work guard keeps io_.run() from returning while no handlers are pending, for example
    // before any client connects; the destructor drops it so the thread can finish.
    work_.emplace(asio::make_work_guard(io_));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Served() {
    // The server is closed on its own thread, as its contract asks.
    asio::post(io_, [this] {
      server_->Close();
      work_.reset();
    });
    thread_.join();
  }
  uint16_t core() const { return server_->CorePort(); }
  uint16_t abort() const { return server_->AbortPort(); }
  FakeDevices& devices() { return devices_; }
  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }
  std::unique_ptr<Client> Connect(std::chrono::milliseconds timeout = 5s,
                                  const std::string& device = "inst0") {
    std::string error;
    // The core port is passed explicitly because these servers default to Portmap::kNone and have
    // no registration to look up.
    auto client = Client::Connect("127.0.0.1", device, timeout, &error, core());
    EXPECT_TRUE(client) << error;
    return client;
  }

 private:
  // io_ is declared first, so it is destroyed last, after devices_ and server_, which are both
  // built on it.
  asio::io_context io_;
  FakeDevices devices_;
  std::unique_ptr<Server> server_;
  bool opened_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex logMutex_;
  std::string log_;
};

// RPC records over a blocking socket with a receive timeout, for calls our
// client does not make (or makes differently).
class Raw {
 public:
  // A blocking socket on its own io_context. SO_RCVTIMEO limits each read to 5 s, so a server that
  // never answers makes Receive fail instead of hanging the test.
  explicit Raw(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(kLoopback, port));
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void SendBytes(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Each call takes the next xid, starting at 1. It goes out as one marked record: the call header
  // followed by args that the caller has already encoded. Tests pass a version other than 1 to
  // provoke a mismatch.
  void Send(uint32_t program, uint32_t procedure, const std::string& args, uint32_t version = 1) {
    XdrWriter call;
    rpc::WriteCall(call, {++xid_, program, version, procedure});
    SendBytes(MarkRecord(call.Bytes() + args));
  }
  // The next reply: its header, and its results in `results`. False when the
  // server closed the connection (or said nothing for 5 s).
  bool Receive(rpc::ReplyHeader* header, std::string* results) {
    std::string record;
    // reader_ yields a record only once all its fragments are in; until then, raw bytes are read
    // and fed to it. Any read error, including end of stream and the receive timeout, ends with
    // false.
    while (!reader_.Next(&record)) {
      char buffer[4096];
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return false;
      reader_.Feed(std::string_view(buffer, n));
    }
    XdrReader in(record);
    if (!rpc::ReadReply(in, header)) return false;
    // Once ReadReply has consumed the header, the bytes still unread are the procedure's results.
    // They are copied from offset size − Remaining() to the end; a 40-byte record with 12 bytes
    // left yields the results from offset 28.
    results->assign(record, record.size() - in.Remaining(), std::string::npos);
    return true;
  }
  // A call answered with success: its results.
  std::string Call(uint32_t program, uint32_t procedure, const std::string& args, uint32_t version = 1) {
    Send(program, procedure, args, version);
    rpc::ReplyHeader header;
    std::string results;
    // These are EXPECTs, not ASSERTs, so the caller still gets results, perhaps empty, and
    // decoding them fails its own check.
    EXPECT_TRUE(Receive(&header, &results));
    EXPECT_TRUE(header.accepted && header.stat == rpc::AcceptStat::kSuccess);
    return results;
  }
  template <class Parms>
  std::string Core(CoreProc proc, const Parms& parms) {
    // Encodes any parameter struct that has an Encode method and sends it to the core program
    // under the procedure's number.
    XdrWriter args;
    parms.Encode(args);
    return Call(kCoreProgram, static_cast<uint32_t>(proc), args.Bytes());
  }
  // The defaults give most tests an unlocked link to inst0. The lid, maxRecvSize and abortPort in
  // the response drive later calls.
  CreateLinkResp CreateLink(const std::string& device = "inst0", bool lock = false) {
    CreateLinkParms p;
    p.device = device;
    p.lockDevice = lock;
    const std::string results = Core(CoreProc::kCreateLink, p);
    XdrReader in(results);
    CreateLinkResp resp;
    EXPECT_TRUE(resp.Decode(in));
    return resp;
  }
  // Whether reply bytes have arrived (without waiting for them).
  bool Ready() { return socket_.available() > 0; }
  // True whenever Receive fails, which means end of stream, a reset or 5 s of silence; a server
  // that stays silent also counts as closed.
  bool Closed() {
    rpc::ReplyHeader header;
    std::string results;
    return !Receive(&header, &results);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  RecordReader reader_{1 << 20};
  uint32_t xid_ = 0;
};

Error ErrorOf(const std::string& results) {
  XdrReader in(results);
  // Starts at kSyntax, so a failed decode is reported by the EXPECT and returns kSyntax instead of
  // an uninitialized value.
  Error e = Error::kSyntax;
  EXPECT_TRUE(DecodeError(in, &e));
  return e;
}

struct LinkOnly {
  int32_t lid;
  void Encode(XdrWriter& out) const { out.I32(lid); }
};

TEST(Vxi11Server, QueryReplyStatusByteAndClearThroughTheClient) {
  Served served;
  auto client = served.Connect();
  ASSERT_TRUE(client);
  std::string error, reply;
  uint8_t stb = 0;
  ASSERT_TRUE(client->Write("*IDN?\n", &error)) << error;
  ASSERT_TRUE(client->ReadStatusByte(&stb, &error)) << error;
  // The status byte carries kStatusMav only while a reply waits; after the reply is read it drops
  // back to 0x04.
  EXPECT_EQ(stb, 0x04 | kStatusMav);
  ASSERT_TRUE(client->Read(&reply, &error)) << error;
  EXPECT_EQ(reply, "Ombrix,Fake Ombrix-5,0,1.0\n");
  ASSERT_TRUE(client->ReadStatusByte(&stb, &error));
  EXPECT_EQ(stb, 0x04);

  // Device clear drops a reply nobody read.
  ASSERT_TRUE(client->Write("ECHO? lost\n", &error));
  // Clear discards the unread "lost" reply: the status byte loses kStatusMav, and the next echo
  // returns only "kept".
  ASSERT_TRUE(client->Clear(&error)) << error;
  ASSERT_TRUE(client->ReadStatusByte(&stb, &error));
  EXPECT_EQ(stb, 0x04);
  ASSERT_TRUE(client->Write("ECHO? kept\n", &error));
  ASSERT_TRUE(client->Read(&reply, &error));
  EXPECT_EQ(reply, "kept\n");
}

TEST(Vxi11Server, LongMessageGoesInPiecesAndComesBackWhole) {
  Served served;
  auto client = served.Connect();
  ASSERT_TRUE(client);
  std::string text(700 * 1024, 'x');
  // Every 997th byte becomes a letter from the cycle a..z, so a piece that is lost, repeated or
  // out of order changes the text, which a run of identical 'x' bytes would hide.
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
  std::string error, reply;
  ASSERT_TRUE(client->Write("ECHO? " + text + "\n", &error)) << error;
  ASSERT_TRUE(client->Read(&reply, &error)) << error;
  EXPECT_EQ(reply, text + "\n");
}

TEST(Vxi11Server, UnknownDeviceIsRefusedWithItsName) {
  Served served;
  std::string error;
  // The client's error names the device; the raw call below checks the underlying code,
  // kDeviceNotAccessible.
  EXPECT_FALSE(Client::Connect("127.0.0.1", "inst7", 5s, &error, served.core()));
  EXPECT_EQ(error, "inst7: no such device");
  Raw raw(served.core());
  EXPECT_EQ(raw.CreateLink("inst7").error, Error::kDeviceNotAccessible);
}

TEST(Vxi11Server, ALockHeldByOneLinkHoldsOffAnotherUntilUnlock) {
  Served served;
  auto holder = served.Connect();
  // Three links on one instrument: the 100 ms timeout runs out against the lock, while the 10 s
  // timeout outlasts the Unlock below.
  auto impatient = served.Connect(100ms);
  auto patient = served.Connect(10s);
  ASSERT_TRUE(holder && impatient && patient);
  std::string error;
  ASSERT_TRUE(holder->Lock(0ms, &error)) << error;

  EXPECT_FALSE(impatient->Write("*IDN?\n", &error));
  EXPECT_EQ(impatient->LastError(), Error::kDeviceLocked);
  EXPECT_FALSE(impatient->Lock(0ms, &error));
  EXPECT_EQ(impatient->LastError(), Error::kDeviceLocked);
  // A link that holds no lock is told kNoLockHeld on Unlock, not kDeviceLocked.
  EXPECT_FALSE(impatient->Unlock(&error));
  EXPECT_EQ(impatient->LastError(), Error::kNoLockHeld);

  auto waiting = std::async(std::launch::async, [&] {
    std::string e, reply;
    return patient->Write("*IDN?\n", &e) && patient->Read(&reply, &e) ? reply : e;
  });
  // Waiting for lockWaiters == 1 ensures the patient write is blocked on the lock before Unlock,
  // so its success shows the unlock released it.
  ASSERT_TRUE(served.devices().WaitFor([](const FakeCounters& c) { return c.lockWaiters == 1; }));
  ASSERT_TRUE(holder->Unlock(&error)) << error;
  EXPECT_EQ(waiting.get(), "Ombrix,Fake Ombrix-5,0,1.0\n");
}

TEST(Vxi11Server, ALinkThatLocksAtCreationAndItsConnectionsEndFreeTheInstrument) {
  Served served;
  {
    Raw raw(served.core());
    // lockDevice true takes the lock at creation. The second connection's locking create_link is
    // refused, and openLinks == 1 confirms that the refusal left no link behind.
    const CreateLinkResp locked = raw.CreateLink("inst0", true);
    ASSERT_EQ(locked.error, Error::kNone);
    Raw other(served.core());
    EXPECT_EQ(other.CreateLink("inst0", true).error, Error::kDeviceLocked);
    ASSERT_TRUE(served.devices().WaitFor([](const FakeCounters& c) { return c.openLinks == 1; }));
  }
  // Both connections closed: their links and the lock went with them.
  ASSERT_TRUE(served.devices().WaitFor([](const FakeCounters& c) { return c.openLinks == 0; }));
  auto client = served.Connect(100ms);
  std::string error;
  EXPECT_TRUE(client->Lock(0ms, &error)) << error;
}

TEST(Vxi11Server, AbortChannelEndsAMessageInProgress) {
  Served served;
  Raw core(served.core());
  const CreateLinkResp link = core.CreateLink();
  ASSERT_EQ(link.error, Error::kNone);
  EXPECT_EQ(link.abortPort, served.abort());
  // The fake device keeps HANG? busy, counted in hanging, so this write's reply cannot arrive
  // until something ends it.
  WriteParms write{link.lid, 60000, 0, kFlagEnd, "HANG?\n"};
  XdrWriter args;
  write.Encode(args);
  // Send, not Call: the reply is collected later with Receive, after the abort.
  core.Send(kCoreProgram, static_cast<uint32_t>(CoreProc::kDeviceWrite), args.Bytes());
  ASSERT_TRUE(served.devices().WaitFor([](const FakeCounters& c) { return c.hanging == 1; }));

  // The abort goes over its own connection, to the port that create_link reported, while the core
  // connection waits on the write.
  Raw abort(link.abortPort);
  XdrWriter abortArgs;
  abortArgs.I32(link.lid);
  EXPECT_EQ(ErrorOf(abort.Call(kAbortProgram, kDeviceAbort, abortArgs.Bytes())), Error::kNone);
  XdrWriter unknown;
  unknown.I32(link.lid + 100);
  EXPECT_EQ(ErrorOf(abort.Call(kAbortProgram, kDeviceAbort, unknown.Bytes())), Error::kInvalidLinkId);

  rpc::ReplyHeader header;
  std::string results;
  ASSERT_TRUE(core.Receive(&header, &results));
  XdrReader in(results);
  WriteResp resp;
  ASSERT_TRUE(resp.Decode(in));
  EXPECT_EQ(resp.error, Error::kAbort);

  // A read waiting for a reply ends too. Aborts that arrive before the
  // read waits change nothing, so they repeat until its answer is there.
  XdrWriter readArgs;
  // Nothing has been written, so this read has no reply to return. Each loop turn sends one abort,
  // up to 10000 of them, and the loop stops as soon as the core socket has bytes.
  ReadParms{link.lid, 100, 60000, 0, 0, 0}.Encode(readArgs);
  core.Send(kCoreProgram, static_cast<uint32_t>(CoreProc::kDeviceRead), readArgs.Bytes());
  for (int i = 0; i < 10000 && !core.Ready(); ++i) {
    EXPECT_EQ(ErrorOf(abort.Call(kAbortProgram, kDeviceAbort, abortArgs.Bytes())), Error::kNone);
  }
  ASSERT_TRUE(core.Receive(&header, &results));
  XdrReader readIn(results);
  ReadResp readResp;
  ASSERT_TRUE(readResp.Decode(readIn));
  EXPECT_EQ(readResp.error, Error::kAbort);
}

TEST(Vxi11Server, TimeoutsEndWaitsForRepliesAndForMessages) {
  Served served;
  // A 50 ms link timeout makes both the empty read and the HANG? write time out quickly.
  auto client = served.Connect(50ms);
  ASSERT_TRUE(client);
  std::string error, reply;
  EXPECT_FALSE(client->Read(&reply, &error));
  EXPECT_EQ(client->LastError(), Error::kIoTimeout);
  EXPECT_FALSE(client->Write("HANG?\n", &error));
  EXPECT_EQ(client->LastError(), Error::kIoTimeout);
  // The message that outlived its time was aborted, and the link works on.
  EXPECT_TRUE(
      served.devices().WaitFor([](const FakeCounters& c) { return c.aborts == 1 && c.hanging == 0; }));
  ASSERT_TRUE(client->Write("ECHO? after\n", &error)) << error;
  ASSERT_TRUE(client->Read(&reply, &error)) << error;
  EXPECT_EQ(reply, "after\n");
}

TEST(Vxi11Server, CallsItCannotServeGetTheirRpcOrDeviceError) {
  Served served;
  Raw raw(served.core());
  const int32_t lid = raw.CreateLink().lid;
  // Taken as an id that no link on this server has, since only one link has been created.
  const int32_t bad = lid + 100;

  struct RpcCase {
    const char* name;
    uint32_t program, version, procedure;
    std::string args;
    rpc::AcceptStat stat;
  };
  XdrWriter createArgs;
  CreateLinkParms{0, false, 0, "inst0"}.Encode(createArgs);
  // The first 10 bytes of a valid create_link encoding, too short to decode, expected to yield
  // kGarbageArgs.
  const std::string cut = createArgs.Bytes().substr(0, 10);
  const RpcCase rpcCases[] = {
      {"another program", kAbortProgram, 1, 1, "", rpc::AcceptStat::kProgUnavail},
      {"version 2", kCoreProgram, 2, 10, createArgs.Bytes(), rpc::AcceptStat::kProgMismatch},
      {"no procedure 9", kCoreProgram, 1, 9, "", rpc::AcceptStat::kProcUnavail},
      {"create_link cut short", kCoreProgram, 1, 10, cut, rpc::AcceptStat::kGarbageArgs},
      {"trailing bytes", kCoreProgram, 1, 23, "\0\0\0\1\0\0\0\2", rpc::AcceptStat::kGarbageArgs},
      {"NULL", kCoreProgram, 1, 0, "", rpc::AcceptStat::kSuccess},
  };
  // Every case shares one connection, so each error reply must leave it usable; the final NULL
  // case shows it still answers.
  for (const auto& c : rpcCases) {
    SCOPED_TRACE(c.name);
    raw.Send(c.program, c.procedure, c.args, c.version);
    rpc::ReplyHeader header;
    std::string results;
    ASSERT_TRUE(raw.Receive(&header, &results));
    EXPECT_TRUE(header.accepted);
    EXPECT_EQ(header.stat, c.stat);
  }

  struct DeviceCase {
    const char* name;
    CoreProc proc;
    std::function<void(XdrWriter&)> args;
    Error error;
  };
  // Order matters: "destroy" removes lid, then "destroyed link is gone" expects kInvalidLinkId for
  // it.
  const DeviceCase deviceCases[] = {
      {"trigger", CoreProc::kDeviceTrigger,
       [&](XdrWriter& w) {
         GenericParms{lid, 0, 0, 0}.Encode(w);
       },
       Error::kOperationNotSupported},
      {"remote", CoreProc::kDeviceRemote,
       [&](XdrWriter& w) {
         GenericParms{lid, 0, 0, 0}.Encode(w);
       },
       Error::kNone},
      {"local", CoreProc::kDeviceLocal,
       [&](XdrWriter& w) {
         GenericParms{lid, 0, 0, 0}.Encode(w);
       },
       Error::kNone},
      {"docmd", CoreProc::kDeviceDocmd,
       [&](XdrWriter& w) {
         // These args are written field by field with XdrWriter primitives instead of a parameter
         // struct.
         w.I32(lid);
         for (int i = 0; i < 3; ++i) w.U32(0);
         w.I32(0x20000);
         w.Bool(true);
         w.I32(0);
         w.Opaque("");
       },
       Error::kOperationNotSupported},
      {"enable_srq", CoreProc::kDeviceEnableSrq,
       [&](XdrWriter& w) {
         w.I32(lid);
         w.Bool(true);
         w.Opaque("h");
       },
       Error::kOperationNotSupported},
      {"create_intr_chan", CoreProc::kCreateIntrChan,
       [](XdrWriter& w) {
         // create_intr_chan gets five zero u32 words; destroy_intr_chan is sent with no args at
         // all.
         for (int i = 0; i < 5; ++i) w.U32(0);
       },
       Error::kOperationNotSupported},
      {"destroy_intr_chan", CoreProc::kDestroyIntrChan, [](XdrWriter&) {}, Error::kOperationNotSupported},
      {"unlock unheld", CoreProc::kDeviceUnlock, [&](XdrWriter& w) { w.I32(lid); }, Error::kNoLockHeld},
      {"clear, unknown link", CoreProc::kDeviceClear,
       [&](XdrWriter& w) {
         GenericParms{bad, 0, 0, 0}.Encode(w);
       },
       Error::kInvalidLinkId},
      {"lock, unknown link", CoreProc::kDeviceLock,
       [&](XdrWriter& w) {
         LockParms{bad, 0, 0}.Encode(w);
       },
       Error::kInvalidLinkId},
      {"write, unknown link", CoreProc::kDeviceWrite,
       [&](XdrWriter& w) {
         WriteParms{bad, 0, 0, kFlagEnd, "x"}.Encode(w);
       },
       Error::kInvalidLinkId},
      {"read, unknown link", CoreProc::kDeviceRead,
       [&](XdrWriter& w) { ReadParms{bad, 9, 0, 0, 0, 0}.Encode(w); }, Error::kInvalidLinkId},
      {"readstb, unknown link", CoreProc::kDeviceReadStb,
       [&](XdrWriter& w) {
         GenericParms{bad, 0, 0, 0}.Encode(w);
       },
       Error::kInvalidLinkId},
      {"destroy, unknown link", CoreProc::kDestroyLink, [&](XdrWriter& w) { w.I32(bad); },
       Error::kInvalidLinkId},
      {"destroy", CoreProc::kDestroyLink, [&](XdrWriter& w) { w.I32(lid); }, Error::kNone},
      {"destroyed link is gone", CoreProc::kDeviceClear,
       [&](XdrWriter& w) {
         GenericParms{lid, 0, 0, 0}.Encode(w);
       },
       Error::kInvalidLinkId},
  };
  for (const auto& c : deviceCases) {
    SCOPED_TRACE(c.name);
    XdrWriter args;
    c.args(args);
    EXPECT_EQ(ErrorOf(raw.Call(kCoreProgram, static_cast<uint32_t>(c.proc), args.Bytes())), c.error);
  }
  // Another connection cannot use this connection's link.
  const int32_t mine = raw.CreateLink().lid;
  Raw other(served.core());
  EXPECT_EQ(ErrorOf(other.Core(CoreProc::kDeviceClear, GenericParms{mine, 0, 0, 0})), Error::kInvalidLinkId);
}

TEST(Vxi11Server, ADamagedRecordClosesThatConnectionOnly) {
  Served served;
  auto client = served.Connect();
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"fragment over the size limit", "\x7f\xff\xff\xff"},
      {"not a call", MarkRecord(std::string("\0\0\0\1\0\0\0\1\0\0\0\0", 12))},
      {"call header cut short", MarkRecord(std::string("\0\0\0\1\0\0\0\0\0\0\0\2\0\6", 14))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each malformed input goes on a fresh connection that holds a live link. At the end,
    // openLinks == 1 means those three links died with their connections and only the client's
    // link remains.
    Raw raw(served.core());
    ASSERT_EQ(raw.CreateLink().error, Error::kNone);
    raw.SendBytes(c.bytes);
    EXPECT_TRUE(raw.Closed());
  }
  EXPECT_TRUE(served.devices().WaitFor([](const FakeCounters& c) { return c.openLinks == 1; }));
  EXPECT_NE(served.Log().find("closing the connection"), std::string::npos) << served.Log();
  std::string error, reply;
  ASSERT_TRUE(client->Write("*IDN?\n", &error)) << error;
  ASSERT_TRUE(client->Read(&reply, &error)) << error;
}

TEST(Vxi11Server, LinksAndMessagesBeyondTheirLimitsAreRefused) {
  ServerOptions options;
  options.maxLinks = 2;
  Served served(std::move(options));
  Raw raw(served.core());
  const CreateLinkResp link = raw.CreateLink();
  EXPECT_EQ(link.error, Error::kNone);
  EXPECT_EQ(raw.CreateLink().error, Error::kNone);
  EXPECT_EQ(raw.CreateLink().error, Error::kOutOfResources);

  // A message that never ends is refused once it outgrows its bound, and
  // so is the rest of it up to its END; the next message runs as usual.
  const auto write = [&](uint32_t flags, const std::string& data) {
    const std::string results = raw.Core(CoreProc::kDeviceWrite, WriteParms{link.lid, 1000, 0, flags, data});
    XdrReader in(results);
    WriteResp resp;
    EXPECT_TRUE(resp.Decode(in));
    return resp.error;
  };
  // Pieces are maxRecvSize bytes long; the first starts with "ECHO? " and drops 6 x's to keep that
  // length. The loop stops at the first error, and at the latest after 64 pieces.
  const std::string piece(link.maxRecvSize, 'x');
  Error error = Error::kNone;
  int pieces = 0;
  while (error == Error::kNone && pieces < 64) {
    error = write(0, pieces++ == 0 ? "ECHO? " + piece.substr(6) : piece);
  }
  EXPECT_EQ(error, Error::kOutOfResources);
  // Once refused, later pieces and the END piece are also refused, so the rest of that message is
  // discarded; the message after END runs normally.
  EXPECT_EQ(write(0, piece), Error::kOutOfResources);
  EXPECT_EQ(write(kFlagEnd, "tail\n"), Error::kOutOfResources);
  EXPECT_EQ(write(kFlagEnd, "ECHO? fine\n"), Error::kNone);
  const std::string results = raw.Core(CoreProc::kDeviceRead, ReadParms{link.lid, 100, 1000, 0, 0, 0});
  XdrReader in(results);
  ReadResp resp;
  ASSERT_TRUE(resp.Decode(in));
  EXPECT_EQ(resp.data, "fine\n");
  // The read returns only "fine\n" with kReasonEnd, showing that no part of the refused message
  // reached the device.
  EXPECT_EQ(resp.reason, kReasonEnd);

  // Connections are bounded too (by twice the links, and some): one past
  // the bound is closed at once, with a log line.
  std::vector<std::unique_ptr<Raw>> more;
  bool refused = false;
  // Opens connections until one closes right away. The NULL call forces Receive to see either a
  // reply, on an accepted connection, or the close.
  while (!refused && more.size() < 100) {
    more.push_back(std::make_unique<Raw>(served.core()));
    more.back()->Send(kCoreProgram, kNullProcedure, "");
    refused = more.back()->Closed();
  }
  EXPECT_TRUE(refused);
  // With maxLinks 2 the bound is 2×2+16 = 20 connections: raw plus 19 in more are accepted, and
  // the 20th in more is refused.
  EXPECT_EQ(more.size(), 2u * 2 + 16);  // this one and those before it
  EXPECT_NE(served.Log().find("refused a connection"), std::string::npos) << served.Log();
}

TEST(Vxi11Server, DeniedPeersAreCutOff) {
  ServerOptions options;
  // Denies every address, so the NULL call gets no reply and the connection is closed.
  options.allow = [](const asio::ip::address&) { return false; };
  Served served(std::move(options));
  Raw raw(served.core());
  raw.Send(kCoreProgram, 0, "");
  EXPECT_TRUE(raw.Closed());
}

// Two free ports, one for TCP and UDP each of the portmapper's, taken from
// the system and let go: the server binds them next.
uint16_t FreePortForBoth() {
  // Takes a TCP port from the system and checks that the same UDP port is free too, trying up to
  // 20 times and returning 0 if none fits. Both sockets close at the end of the iteration, freeing
  // the port for the server.
  for (int attempt = 0; attempt < 20; ++attempt) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(kLoopback, 0));
    const uint16_t port = a.local_endpoint().port();
    udp::socket u(io);
    boost::system::error_code ec;
    u.open(udp::v4());
    u.bind(udp::endpoint(kLoopback, port), ec);
    if (!ec) return port;
  }
  return 0;
}

TEST(Vxi11Server, OwnPortmapperAnswersOverTcpAndUdp) {
  ServerOptions options;
  options.portmap = Portmap::kOwn;
  // A free port in place of 111, so the test needs no privileged bind.
  options.portmapPort = FreePortForBoth();
  ASSERT_NE(options.portmapPort, 0);
  const uint16_t pmapPort = options.portmapPort;
  Served served(std::move(options));

  XdrWriter getport;
  // GETPORT for core program version 1 over TCP, sent as portmap version 2; the reply must be the
  // actual core port.
  portmap::Mapping{kCoreProgram, 1, portmap::kProtoTcp, 0}.Encode(getport);
  Raw tcpPortmap(pmapPort);
  const std::string results =
      tcpPortmap.Call(portmap::kProgram, static_cast<uint32_t>(portmap::Proc::kGetPort), getport.Bytes(), 2);
  XdrReader port(results);
  uint32_t corePort = 0;
  ASSERT_TRUE(port.U32(&corePort));
  EXPECT_EQ(corePort, served.core());

  asio::io_context io;
  udp::socket u(io, udp::endpoint(kLoopback, 0));
  timeval tv{5, 0};
  setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // DUMP over UDP is one datagram with no record mark; xid 77 is checked so the reply is known to
  // match this call.
  XdrWriter call;
  rpc::WriteCall(call,
                 {77, portmap::kProgram, portmap::kVersion, static_cast<uint32_t>(portmap::Proc::kDump)});
  u.send_to(asio::buffer(call.Bytes()), udp::endpoint(kLoopback, pmapPort));
  char buffer[2048];
  const std::size_t n = u.receive(asio::buffer(buffer));
  XdrReader in(std::string_view(buffer, n));
  rpc::ReplyHeader header;
  ASSERT_TRUE(rpc::ReadReply(in, &header));
  EXPECT_EQ(header.xid, 77u);
  std::vector<portmap::Mapping> table;
  ASSERT_TRUE(portmap::DecodeDump(in, &table));
  // The dump must contain the core channel's TCP mapping with its actual port.
  EXPECT_NE(std::find(table.begin(), table.end(),
                      portmap::Mapping{kCoreProgram, 1, portmap::kProtoTcp, served.core()}),
            table.end());
}

TEST(Vxi11Client, SaysWhyItCannotConnect) {
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(kLoopback, 0));
  // The acceptor is closed after its port is read, so connecting to that port is refused.
  const uint16_t refused = closed.local_endpoint().port();
  closed.close();
  // A peer that takes the connection (the kernel does, from the backlog)
  // and never answers.
  tcp::acceptor silent(io, tcp::endpoint(kLoopback, 0));
  // This acceptor never accepts, so the handshake completes from the backlog and the client's 100
  // ms wait for the create_link reply expires.
  const uint16_t mute = silent.local_endpoint().port();
  struct Case {
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {refused, "127.0.0.1:" + std::to_string(refused) + ": Connection refused"},
      {mute, "create_link: timed out waiting for the reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_FALSE(Client::Connect("127.0.0.1", "inst0", 100ms, &error, c.port));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace ombrix::vxi11
