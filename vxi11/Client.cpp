/*
 * Speaks VXI-11 over ONC RPC on TCP. RpcConnection sends one record-marked call and waits, under a
 * deadline, for the reply whose xid matches. Client wraps one such connection as a single
 * core-channel link. Connect asks the portmapper for the core port unless one is given, then opens
 * the connection and creates a link, keeping its lid and maxRecvSize. Each later operation encodes
 * its parameters with that lid and the client's timeout, and Impl::Call decodes the reply's
 * Device_ErrorCode into LastError. The destructor destroys the link while the connection is still
 * open.
 */
#include "vxi11/Client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "vxi11/Messages.h"
#include "vxi11/Portmap.h"
#include "vxi11/Record.h"
#include "vxi11/Rpc.h"

namespace ombrix::vxi11 {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// This is the portmapper's well-known TCP port.
constexpr uint16_t kPortmapPort = 111;
// The most a reply may bring (one device_read's data and its headers).
constexpr std::size_t kMaxReplyRecord = kMaxData + 1024;
// What one device_read asks for, and what a whole reply may grow to.
constexpr uint32_t kReadRequest = 1 << 20;
// At 16 MiB, Read gives up once the accumulated reply would pass this size.
constexpr std::size_t kMaxResponse = 16u << 20;
// The server answers a call within the timeouts the call gives it; this is
// the reply's time to travel on top of them.
constexpr milliseconds kReplyMargin{1000};

// Negative durations become 0 and anything above INT32_MAX milliseconds is capped there, so -5 ms
// gives 0 and a huge timeout still fits the 32-bit field.
uint32_t Millis(milliseconds d) {
  return static_cast<uint32_t>(std::clamp<int64_t>(d.count(), 0, std::numeric_limits<int32_t>::max()));
}

// One TCP connection carrying RPC calls, each waited for with a deadline.
// A call that fails on the network leaves the connection closed: a late
// reply would otherwise answer the next call.
class RpcConnection {
 public:
  // The record reader is bounded by kMaxReplyRecord and reports Failed once a record would exceed
  // it.
  RpcConnection() : socket_(io_), reader_(kMaxReplyRecord) {}

  bool Connect(const std::string& host, uint16_t port, milliseconds timeout, std::string* error) {
    // A single deadline covers both the name lookup and the connect, so timeout bounds the whole
    // of Connect.
    const auto deadline = Clock::now() + timeout;
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    error_code ec;
    bool done = false;
    // The handler only stores into locals, and Wait ensures it has run before they go out of
    // scope.
    resolver.async_resolve(host, std::to_string(port), [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    if (!Wait(&done, deadline, [&] { resolver.cancel(); })) return Fail(error, "timed out resolving " + host);
    if (ec) return Fail(error, ec.message());
    done = false;
    asio::async_connect(socket_, endpoints, [&](error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    // A connect that runs out of time closes the socket, which ends the pending connect.
    if (!Wait(&done, deadline, [&] { Close(); })) return Fail(error, "timed out");
    if (ec) return Fail(error, ec.message());
    // ec is overwritten here but not checked, so Connect succeeds whether or not no_delay could be
    // set.
    socket_.set_option(tcp::no_delay(true), ec);
    return true;
  }

  bool IsOpen() const { return socket_.is_open(); }
  void Close() {
    error_code ec;
    socket_.close(ec);
  }

  // Calls program/procedure with `args`; the results of a successful reply
  // land in `results`.
  bool Call(uint32_t program, uint32_t version, uint32_t procedure, const std::string& args,
            milliseconds timeout, std::string* results, std::string* error) {
    if (!socket_.is_open()) return Fail(error, "not connected");
    // This one deadline is shared by the send and by every read of the reply.
    const auto deadline = Clock::now() + timeout;
    // Each call takes a new transaction id, starting at 1, so a leftover reply to an earlier call
    // can be told apart and skipped.
    const uint32_t xid = ++xid_;
    XdrWriter call;
    rpc::WriteCall(call, {xid, program, version, procedure});
    // Record marking frames the RPC call header and the caller's already-encoded args as one
    // record.
    const std::string bytes = MarkRecord(call.Bytes() + args);
    error_code ec;
    bool done = false;
    asio::async_write(socket_, asio::buffer(bytes), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!Wait(&done, deadline, [&] { Close(); })) return Fail(error, "timed out sending");
    if (ec) return Broken(error, ec.message());
    std::string record;
    for (;;) {
      // Next yields a record once the bytes fed so far complete one; until then the socket is
      // read, at most 64 KiB at a time.
      while (!reader_.Next(&record)) {
        if (reader_.Failed()) return Broken(error, "the server's reply is too long");
        std::size_t n = 0;
        done = false;
        socket_.async_read_some(asio::buffer(buffer_), [&](error_code e, std::size_t got) {
          ec = e;
          n = got;
          done = true;
        });
        if (!Wait(&done, deadline, [&] { Close(); })) return Fail(error, "timed out waiting for the reply");
        if (ec)
          return Broken(error, ec == asio::error::eof ? "the server closed the connection" : ec.message());
        // Feed gets only the n bytes this read delivered.
        reader_.Feed(std::string_view(buffer_.data(), n));
      }
      XdrReader in(record);
      rpc::ReplyHeader reply;
      if (!rpc::ReadReply(in, &reply)) return Broken(error, "not an RPC reply");
      // A reply with a mismatched xid is dropped, and the loop reads the next record within the
      // same deadline.
      if (reply.xid != xid) continue;  // an answer to an earlier call
      // Refusals and non-success statuses use Fail, which keeps the connection open because the
      // stream is still in step.
      if (!reply.accepted) return Fail(error, "the server refused the call");
      switch (reply.stat) {
        case rpc::AcceptStat::kSuccess:
          break;
        case rpc::AcceptStat::kProgUnavail:
          return Fail(error, "program not available");
        case rpc::AcceptStat::kProgMismatch:
          return Fail(error, "program version not available");
        case rpc::AcceptStat::kProcUnavail:
          return Fail(error, "procedure not available");
        case rpc::AcceptStat::kGarbageArgs:
          return Fail(error, "the server could not read the call's arguments");
        case rpc::AcceptStat::kSystemErr:
          return Fail(error, "system error at the server");
      }
      // The results are whatever follows the reply header. For a 40-byte record with 12 bytes
      // unread, the offset is 28 and the last 12 bytes are kept.
      results->assign(record, record.size() - in.Remaining(), std::string::npos);
      return true;
    }
  }

 private:
  // Runs the io_context until `done` or the deadline; on the deadline,
  // `cancel` ends the operation and its handler runs before returning, so
  // that nothing refers to the caller's variables afterwards.
  template <class Cancel>
  bool Wait(bool* done, Clock::time_point deadline, Cancel cancel) {
    // restart is needed because an earlier run that ran out of work leaves the io_context stopped.
    io_.restart();
    // run_one_until returns 0 when the deadline passes or no work remains, and either case leaves
    // done false.
    while (!*done && io_.run_one_until(deadline) > 0) {
    }
    if (*done) return true;
    cancel();
    io_.restart();
    io_.run();
    return false;
  }

  static bool Fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }
  // Network and framing failures close the connection, so any late bytes cannot be read as the
  // answer to a later call.
  bool Broken(std::string* error, const std::string& why) {
    Close();
    return Fail(error, why);
  }

  asio::io_context io_;
  tcp::socket socket_;
  RecordReader reader_;
  std::array<char, 64 * 1024> buffer_;
  uint32_t xid_ = 0;
};

}  // namespace

// Holds one link's state: the connection, the lid and maxRecvSize from create_link, and the error
// of the last call.
struct Client::Impl {
  RpcConnection core;
  // The caller's timeout is sent to the server as both the lock and I/O timeouts, and with
  // kReplyMargin added it sets how long to wait.
  milliseconds timeout{0};
  std::string device;
  int32_t lid = 0;
  // This stays at 1024 until create_link reports the server's maxRecvSize, and it never drops
  // below 1024 afterwards.
  uint32_t maxRecvSize = 1024;
  Error last = Error::kNone;

  // One core-channel call whose results begin with a Device_ErrorCode.
  template <class Resp>
  bool Call(CoreProc proc, const XdrWriter& args, milliseconds wait, Resp* resp, std::string* error) {
    // last is reset on every call, so it stays kNone unless this call's device answered with an
    // error.
    last = Error::kNone;
    std::string results;
    if (!core.Call(kCoreProgram, kChannelVersion, static_cast<uint32_t>(proc), args.Bytes(), wait, &results,
                   error)) {
      *error = std::string(FindCoreProc(static_cast<uint32_t>(proc))->name) + ": " + *error;
      return false;
    }
    XdrReader in(results);
    if (!resp->Decode(in)) {
      // A reply that cannot be decoded closes the connection, so later calls fail with not
      // connected.
      core.Close();
      *error = std::string(FindCoreProc(static_cast<uint32_t>(proc))->name) + ": the reply is damaged";
      return false;
    }
    if (resp->error != Error::kNone) {
      last = resp->error;
      *error = device + ": " + ErrorText(resp->error);
      return false;
    }
    return true;
  }

  struct ErrorOnly {
    Error error = Error::kNone;
    bool Decode(XdrReader& in) { return DecodeError(in, &error); }
  };

  bool Simple(CoreProc proc, std::string* error) {
    XdrWriter args;
    GenericParms p;
    p.lid = lid;
    p.lockTimeout = Millis(timeout);
    p.ioTimeout = Millis(timeout);
    p.Encode(args);
    ErrorOnly resp;
    // Generic operations wait for the server's timeout plus the margin.
    return Call(proc, args, timeout + kReplyMargin, &resp, error);
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() {
  // destroy_link is tried only on an open connection; its result is ignored and the socket is
  // closed either way.
  if (impl_->core.IsOpen()) {
    XdrWriter args;
    args.I32(impl_->lid);
    Impl::ErrorOnly resp;
    std::string error;
    impl_->Call(CoreProc::kDestroyLink, args, impl_->timeout + kReplyMargin, &resp, &error);
    impl_->core.Close();
  }
}

std::unique_ptr<Client> Client::Connect(const std::string& host, const std::string& device,
                                        std::chrono::milliseconds timeout, std::string* error,
                                        uint16_t corePort) {
  if (corePort == 0) {
    RpcConnection portmapper;
    std::string why, results;
    XdrWriter args;
    // Asks for the TCP port of the core program and version, with the query's port field set to 0.
    portmap::Mapping{kCoreProgram, kChannelVersion, portmap::kProtoTcp, 0}.Encode(args);
    uint32_t port = 0;
    if (portmapper.Connect(host, kPortmapPort, timeout, &why) &&
        portmapper.Call(portmap::kProgram, portmap::kVersion, static_cast<uint32_t>(portmap::Proc::kGetPort),
                        args.Bytes(), timeout, &results, &why)) {
      XdrReader in(results);
      // A port beyond 16 bits counts as damaged and 0 means not registered, and both leave port at
      // 0 so Connect fails below.
      if (!in.U32(&port) || port > 0xffff) {
        why = "damaged reply";
        port = 0;
      } else if (port == 0) {
        why = "not registered";
      }
    }
    // port also stays 0 when the portmapper connection or call failed, and why then holds that
    // reason.
    if (port == 0) {
      *error = host + ": no VXI-11 server (portmapper: " + why + ")";
      return nullptr;
    }
    corePort = static_cast<uint16_t>(port);
  }
  // new is used here because the constructor is private to Client, which std::make_unique cannot
  // reach.
  std::unique_ptr<Client> client(new Client());
  Impl& d = *client->impl_;
  d.timeout = timeout;
  d.device = device;
  std::string why;
  if (!d.core.Connect(host, corePort, timeout, &why)) {
    *error = host + ":" + std::to_string(corePort) + ": " + why;
    return nullptr;
  }
  XdrWriter args;
  CreateLinkParms p;
  p.clientId = 0;
  p.device = device;
  p.Encode(args);
  CreateLinkResp resp;
  if (!d.Call(CoreProc::kCreateLink, args, timeout, &resp, error)) {
    d.core.Close();  // no link to destroy
    return nullptr;
  }
  d.lid = resp.lid;
  // A server that announces less than 1024 is raised to 1024, so 512 becomes 1024.
  d.maxRecvSize = std::max<uint32_t>(resp.maxRecvSize, 1024);
  return client;
}

bool Client::Write(std::string_view message, std::string* error) {
  Impl& d = *impl_;
  std::size_t at = 0;
  // The do-while sends an empty message as one write with END set, since at + n equals a size of 0
  // at once.
  do {
    // Each piece is at most maxRecvSize bytes. With 1024, a 2500-byte message goes out as 1024,
    // 1024 and 452, and only the last piece carries END.
    const std::size_t n = std::min<std::size_t>(d.maxRecvSize, message.size() - at);
    WriteParms p;
    p.lid = d.lid;
    p.ioTimeout = Millis(d.timeout);
    p.lockTimeout = Millis(d.timeout);
    p.flags = kFlagWaitLock | (at + n == message.size() ? kFlagEnd : 0);
    p.data.assign(message.substr(at, n));
    XdrWriter args;
    p.Encode(args);
    WriteResp resp;
    // The wait covers the lock and I/O timeouts sent to the server, plus the margin for the reply.
    if (!d.Call(CoreProc::kDeviceWrite, args, 2 * d.timeout + kReplyMargin, &resp, error)) return false;
    at += n;
  } while (at < message.size());
  return true;
}

bool Client::Read(std::string* reply, std::string* error) {
  Impl& d = *impl_;
  reply->clear();
  for (;;) {
    ReadParms p;
    p.lid = d.lid;
    // Each device_read asks for up to 1 MiB, and the loop continues until the server reports END
    // or a termination character.
    p.requestSize = kReadRequest;
    p.ioTimeout = Millis(d.timeout);
    p.lockTimeout = Millis(d.timeout);
    p.flags = kFlagWaitLock;
    XdrWriter args;
    p.Encode(args);
    ReadResp resp;
    if (!d.Call(CoreProc::kDeviceRead, args, 2 * d.timeout + kReplyMargin, &resp, error)) return false;
    // The size is checked before appending, so reply never grows past kMaxResponse.
    if (reply->size() + resp.data.size() > kMaxResponse) {
      *error = d.device + ": reply longer than " + std::to_string(kMaxResponse) + " bytes";
      return false;
    }
    *reply += resp.data;
    if (resp.reason & (kReasonEnd | kReasonTermChar)) return true;
    // An empty piece without END fails instead of being asked for again.
    if (resp.data.empty()) {
      *error = d.device + ": the server sent an empty piece of reply without its end";
      return false;
    }
  }
}

bool Client::ReadStatusByte(uint8_t* stb, std::string* error) {
  Impl& d = *impl_;
  GenericParms p;
  p.lid = d.lid;
  p.lockTimeout = Millis(d.timeout);
  p.ioTimeout = Millis(d.timeout);
  XdrWriter args;
  p.Encode(args);
  ReadStbResp resp;
  if (!d.Call(CoreProc::kDeviceReadStb, args, d.timeout + kReplyMargin, &resp, error)) return false;
  *stb = resp.stb;
  return true;
}

bool Client::Clear(std::string* error) { return impl_->Simple(CoreProc::kDeviceClear, error); }

bool Client::Lock(std::chrono::milliseconds wait, std::string* error) {
  Impl& d = *impl_;
  LockParms p;
  p.lid = d.lid;
  p.flags = kFlagWaitLock;
  // The lock wait is the caller's value rather than the client timeout, and the reply wait adds
  // both together plus the margin.
  p.lockTimeout = Millis(wait);
  XdrWriter args;
  p.Encode(args);
  Impl::ErrorOnly resp;
  return d.Call(CoreProc::kDeviceLock, args, wait + d.timeout + kReplyMargin, &resp, error);
}

bool Client::Unlock(std::string* error) {
  Impl& d = *impl_;
  XdrWriter args;
  // device_unlock takes only the link id as its argument.
  args.I32(d.lid);
  Impl::ErrorOnly resp;
  return d.Call(CoreProc::kDeviceUnlock, args, d.timeout + kReplyMargin, &resp, error);
}

// This returns kNone after a network or decode failure, because only a device error sets it.
Error Client::LastError() const { return impl_->last; }

}  // namespace ombrix::vxi11
