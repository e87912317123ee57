/*
 * Serves VXI-11 on TCP. Open binds a core and an abort acceptor on each listen address and
 * registers the core port with a portmapper, either the system's or its own on TCP and UDP. Each
 * accepted socket becomes a Connection that cuts the stream into records and handles one call at a
 * time, replying before it takes the next. Links share server-wide ids but belong to the
 * connection that made them. Written messages run on the Link in turn, their replies wait in the
 * link for device_read, and timers answer calls the instrument leaves waiting.
 */
#include "vxi11/Server.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "vxi11/Messages.h"
#include "vxi11/Portmap.h"
#include "vxi11/Record.h"
#include "vxi11/Rpc.h"
#include "vxi11/SystemPortmap.h"

namespace ombrix::vxi11 {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using std::chrono::milliseconds;

// What a client may send in one device_write, told in create_link's reply.
constexpr uint32_t kMaxRecvSize = 256 * 1024;
// A record carries one call: the largest is a device_write of kMaxRecvSize.
constexpr std::size_t kMaxRecord = kMaxRecvSize + 1024;
// One program message collected over several device_writes up to END.
constexpr std::size_t kMaxMessage = 1 << 20;
// Reply bytes a link holds for its client to read.
constexpr std::size_t kMaxReplies = 4 << 20;
// Bytes taken per socket read; one read may hold several records or a piece of one, and
// RecordReader joins them.
constexpr std::size_t kReadChunk = 64 * 1024;
// Receive buffer for one portmapper datagram.
constexpr std::size_t kMaxDatagram = 8 * 1024;

// Selects the dispatch in Connection::Handle: the RPC program expected, or the portmapper's
// answers.
enum class Channel { kCore, kAbort, kPortmap };

// Used in log lines and passed to Devices::Open; the fallback text covers a socket whose remote
// endpoint cannot be read.
std::string PeerText(const tcp::socket& socket) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

class Connection;

// One link: the instrument's Link and what the server keeps for it.
struct LinkState {
  // Key of this state in ServerState::links and the id the client names in each call.
  int32_t lid = 0;
  std::unique_ptr<Link> link;
  // Weak, so a link does not keep its connection alive.
  std::weak_ptr<Connection> owner;
  std::string message;    // bytes of a program message before its END
  bool overlong = false;  // the message outgrew its bound: dropped up to its END
  std::string replies;    // reply bytes not read yet
  // True while a Link::Run is outstanding; a further run waits in next.
  bool running = false;
  // Bumped by device clear: the reply of a message run before it is dropped.
  uint64_t generation = 0;
  // A run waiting for the one before to end (after a timed-out write).
  std::function<void()> next;
  // A device_read waiting for reply bytes: called with kNone when they
  // came, or with kAbort from the abort channel.
  std::function<void(Error)> readWaiter;
};

// A call that waits for the instrument: its reply goes out once, on the
// instrument's answer or on its timer, whichever comes first.
struct PendingCall {
  // The timer runs on the server's io_context; Connection::Finish sets done and cancels it.
  explicit PendingCall(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool done = false;
};

// The server's state, shared by its connections.
struct ServerState {
  ServerState(asio::io_context& i, Devices& d, ServerOptions o) : io(i), devices(d), options(std::move(o)) {}

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  // With no allow filter every address is admitted.
  bool Allowed(const asio::ip::address& a) const { return !options.allow || options.allow(a); }
  // Each client holds a core and an abort connection, and asks the
  // portmapper now and then.
  std::size_t MaxConnections() const {
    // For example, maxLinks 4 allows 2 * 4 + 16 = 24 connections. A maxLinks of 0 or below counts
    // as 1, which allows 18.
    return 2 * static_cast<std::size_t>(std::max(options.maxLinks, 1)) + 16;
  }

  bool Bind(tcp::acceptor& acceptor, const tcp::endpoint& at, std::string* error);
  void Accept(const std::shared_ptr<tcp::acceptor>& acceptor, Channel channel);
  // Answers the portmapper's datagrams that arrive on `socket` through
  // `replyFrom` (the same socket, or the unicast one beside a socket bound
  // to a broadcast address, so that the answer comes from our address).
  void ReceiveDatagram(const std::shared_ptr<udp::socket>& socket,
                       const std::shared_ptr<udp::socket>& replyFrom);
  bool StartOwnPortmapper(std::string* error);
  std::vector<portmap::Mapping> PortmapTable() const;

  // Null when the id is unknown or already removed.
  std::shared_ptr<LinkState> FindLink(int32_t lid) const {
    const auto it = links.find(lid);
    return it == links.end() ? nullptr : it->second;
  }
  // Clearing readWaiter and next keeps a waiting read or a queued run from starting on a removed
  // link. Callbacks that hold only weak pointers then find the state gone or inert.
  void RemoveLink(int32_t lid) {
    const auto it = links.find(lid);
    if (it == links.end()) return;
    // Destroying the Link may call back into us: take it out first.
    auto state = std::move(it->second);
    links.erase(it);
    state->readWaiter = nullptr;
    state->next = nullptr;
    state->link.reset();
  }

  asio::io_context& io;
  Devices& devices;
  ServerOptions options;
  // Set by Close: handlers still queued for closed sockets then do nothing.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<udp::socket>> datagramSockets;
  std::set<std::shared_ptr<Connection>> connections;
  std::map<int32_t, std::shared_ptr<LinkState>> links;
  // Candidate for the next link id; CreateLink skips ids in use and wraps.
  int32_t nextLid = 1;
  // Zero until Open binds; the abort port is told to clients in create_link's reply.
  uint16_t corePort = 0;
  uint16_t abortPort = 0;
  // Listed in PortmapTable as the portmapper's own port; stays 0 unless the own portmapper starts.
  uint16_t ownPortmapPort = 0;
  bool systemRegistered = false;
  // Shown through Server::PortmapText and reset by Close.
  std::string portmapText = "no portmapper";
};

// One TCP peer of a channel: records in, one call at a time, replies out.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The record limit is kMaxRecord, the size of the largest call the server advertises.
  Connection(ServerState& impl, tcp::socket socket, Channel channel)
      : impl_(impl), socket_(std::move(socket)), channel_(channel), reader_(kMaxRecord) {
    peer_ = PeerText(socket_);
  }

  // Called once, after the connection is in ServerState::connections.
  void Start() { ReadMore(); }

  // Ends the connection and its links. Safe to call twice.
  void Close() {
    // Cancelling the timer makes a waiting handler see an error and skip its timeout. Removing the
    // links drops their waiting reads and queued runs.
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    if (pending_) pending_->timer.cancel();
    pending_.reset();
    for (const int32_t lid : links_) impl_.RemoveLink(lid);
    links_.clear();
  }

 private:
  // The handler holds a shared pointer, so the connection stays alive while a read is outstanding.
  // Any error, end of stream included, ends the connection.
  void ReadMore() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
      // A read that finishes after Close must not touch the reader or the links.
      if (self->closed_) return;
      if (ec) return self->End();
      self->reader_.Feed(std::string_view(self->buffer_.data(), n));
      if (self->reader_.Failed())
        return self->Damaged("record longer than " + std::to_string(kMaxRecord) + " bytes");
      self->Process();
    });
  }

  // Handles the records received, one call at a time, then reads more.
  void Process() {
    // busy_ is set from the start of a call until its reply is written. A call answered later from
    // a callback therefore holds back the next one.
    if (closed_ || busy_) return;
    std::string record;
    // Reading resumes only when no whole record is left. So at most one read is outstanding, and
    // none while a call is in progress.
    if (!reader_.Next(&record)) return ReadMore();
    busy_ = true;
    Handle(record);
  }

  void End() {
    // Keeps this object alive while it erases itself from the set that owns it.
    auto self = shared_from_this();
    Close();
    impl_.connections.erase(self);
  }

  void Damaged(const std::string& why) {
    impl_.Log("VXI-11: closing the connection of " + peer_ + ": " + why);
    End();
  }

  // Sends a reply record, then goes on with the next call.
  void Send(std::string reply) {
    // One fragment per reply. The shared buffer lives in the handler until the write completes.
    auto bytes = std::make_shared<std::string>(MarkRecord(reply));
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](error_code ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) return self->End();
                        // Cleared only after the bytes are out, so replies leave in the order of
                        // their calls.
                        self->busy_ = false;
                        self->Process();
                      });
  }

  // The reply is the accepted-reply header followed by the results' XDR words.
  void Succeed(uint32_t xid, const XdrWriter& results) {
    XdrWriter out;
    rpc::WriteAcceptedReply(out, xid, rpc::AcceptStat::kSuccess);
    Send(out.Bytes() + results.Bytes());
  }
  void Refuse(uint32_t xid, rpc::AcceptStat stat) {
    XdrWriter out;
    // The version pair is written only for kProgMismatch, where it tells the client that only
    // kChannelVersion is served.
    rpc::WriteAcceptedReply(out, xid, stat, kChannelVersion, kChannelVersion);
    Send(out.Take());
  }
  // Results that consist only of a device error code.
  void SucceedError(uint32_t xid, Error error) {
    XdrWriter results;
    EncodeError(results, error);
    Succeed(xid, results);
  }

  // Portmapper connections pass the whole record to portmap::Answer. The other channels decode an
  // RPC header and check program, version and procedure before dispatching.
  void Handle(const std::string& record) {
    if (channel_ == Channel::kPortmap) {
      std::string reply = portmap::Answer(record, impl_.PortmapTable());
      // An empty answer means the record was not a call, and the connection is closed without a
      // reply.
      if (reply.empty()) return Damaged("not an RPC call");
      return Send(std::move(reply));
    }
    XdrReader in(record);
    rpc::CallHeader call;
    switch (rpc::ReadCall(in, &call)) {
      case rpc::CallStatus::kDamaged:
        return Damaged("not an RPC call");
      case rpc::CallStatus::kBadRpcVersion: {
        XdrWriter out;
        rpc::WriteRpcMismatchReply(out, call.xid);
        return Send(out.Take());
      }
      case rpc::CallStatus::kOk:
        break;
    }
    // Each channel accepts only its own program; a call for another program gets kProgUnavail.
    const uint32_t program = channel_ == Channel::kCore ? kCoreProgram : kAbortProgram;
    if (call.program != program) return Refuse(call.xid, rpc::AcceptStat::kProgUnavail);
    if (call.version != kChannelVersion) return Refuse(call.xid, rpc::AcceptStat::kProgMismatch);
    if (call.procedure == kNullProcedure) {
      // The null procedure takes no arguments, so any leftover bytes make the call garbage.
      if (!in.Done()) return Refuse(call.xid, rpc::AcceptStat::kGarbageArgs);
      return Succeed(call.xid, XdrWriter{});
    }
    if (channel_ == Channel::kAbort) {
      int32_t lid;
      // The abort channel serves only the null procedure and device_abort.
      if (call.procedure != kDeviceAbort) return Refuse(call.xid, rpc::AcceptStat::kProcUnavail);
      if (!DecodeLink(in, &lid) || !in.Done()) return Refuse(call.xid, rpc::AcceptStat::kGarbageArgs);
      return Abort(call.xid, lid);
    }
    // Procedures missing from the core table are refused as unavailable.
    const CoreProcInfo* proc = FindCoreProc(call.procedure);
    if (!proc) return Refuse(call.xid, rpc::AcceptStat::kProcUnavail);
    Core(call.xid, *proc, in);
  }

  // The core channel's procedures, by the table's row.
  void Core(uint32_t xid, const CoreProcInfo& proc, XdrReader& in) {
    // Arguments that fail to decode, or that leave bytes unread, are refused as kGarbageArgs.
    const auto garbage = [&] { Refuse(xid, rpc::AcceptStat::kGarbageArgs); };
    switch (proc.proc) {
      case CoreProc::kCreateLink: {
        CreateLinkParms p;
        if (!p.Decode(in) || !in.Done()) return garbage();
        return CreateLink(xid, p);
      }
      case CoreProc::kDeviceWrite: {
        WriteParms p;
        if (!p.Decode(in) || !in.Done()) return garbage();
        return Write(xid, p);
      }
      case CoreProc::kDeviceRead: {
        ReadParms p;
        if (!p.Decode(in) || !in.Done()) return garbage();
        return Read(xid, p);
      }
      case CoreProc::kDeviceReadStb:
      case CoreProc::kDeviceTrigger:
      case CoreProc::kDeviceClear:
      case CoreProc::kDeviceRemote:
      case CoreProc::kDeviceLocal: {
        GenericParms p;
        if (!p.Decode(in) || !in.Done()) return garbage();
        return Generic(xid, proc.proc, p);
      }
      case CoreProc::kDeviceLock: {
        LockParms p;
        if (!p.Decode(in) || !in.Done()) return garbage();
        return Lock(xid, p);
      }
      case CoreProc::kDeviceUnlock:
      case CoreProc::kDestroyLink: {
        int32_t lid;
        if (!DecodeLink(in, &lid) || !in.Done()) return garbage();
        // Only this connection's links qualify; another connection's lid reads as invalid.
        auto state = OwnLink(lid);
        if (!state) return SucceedError(xid, Error::kInvalidLinkId);
        if (proc.proc == CoreProc::kDeviceUnlock) return SucceedError(xid, state->link->Unlock());
        // Removed from this connection's list first, so Close will not remove it again.
        links_.erase(std::remove(links_.begin(), links_.end(), lid), links_.end());
        impl_.RemoveLink(lid);
        return SucceedError(xid, Error::kNone);
      }
      case CoreProc::kDeviceEnableSrq: {
        EnableSrqParms p;
        if (!p.Decode(in) || !in.Done()) return garbage();
        // A link that is valid yields kOperationNotSupported, because service requests are not
        // offered.
        return SucceedError(xid, OwnLink(p.lid) ? Error::kOperationNotSupported : Error::kInvalidLinkId);
      }
      case CoreProc::kDeviceDocmd: {
        DocmdParms p;
        if (!p.Decode(in) || !in.Done()) return garbage();
        XdrWriter results;
        EncodeError(results, OwnLink(p.lid) ? Error::kOperationNotSupported : Error::kInvalidLinkId);
        // device_docmd's result is the error followed by empty output data.
        results.Opaque({});
        return Succeed(xid, results);
      }
      case CoreProc::kCreateIntrChan:
      case CoreProc::kDestroyIntrChan:
        // No service requests: there is no interrupt channel to make.
        if (!SkipArgs(in, proc.args) || !in.Done()) return garbage();
        return SucceedError(xid, Error::kOperationNotSupported);
    }
  }

  // A link of this connection: another connection's links are not ours to use.
  std::shared_ptr<LinkState> OwnLink(int32_t lid) const {
    // Link ids are server-wide, but a link is usable only through the connection that created it.
    if (std::find(links_.begin(), links_.end(), lid) == links_.end()) return nullptr;
    return impl_.FindLink(lid);
  }

  void CreateLink(uint32_t xid, const CreateLinkParms& p) {
    CreateLinkResp resp;
    const auto reply = [this, xid](const CreateLinkResp& r) {
      XdrWriter results;
      r.Encode(results);
      Succeed(xid, results);
    };
    // The limit counts links across all connections, not just this one.
    if (static_cast<int>(impl_.links.size()) >= impl_.options.maxLinks) {
      impl_.Log("VXI-11: " + peer_ + " asked for a link beyond the limit of " +
                std::to_string(impl_.options.maxLinks));
      resp.error = Error::kOutOfResources;
      return reply(resp);
    }
    std::unique_ptr<Link> link = impl_.devices.Open(p.device, peer_);
    if (!link) {
      resp.error = Error::kDeviceNotAccessible;
      return reply(resp);
    }
    auto state = std::make_shared<LinkState>();
    // Ids count up and wrap, skipping those still in use (at most
    // maxLinks of them).
    const auto step = [](int32_t id) { return id >= std::numeric_limits<int32_t>::max() ? 1 : id + 1; };
    while (impl_.links.count(impl_.nextLid) != 0) impl_.nextLid = step(impl_.nextLid);
    state->lid = impl_.nextLid;
    impl_.nextLid = step(impl_.nextLid);
    state->link = std::move(link);
    state->owner = weak_from_this();
    impl_.links[state->lid] = state;
    links_.push_back(state->lid);
    resp.lid = state->lid;
    resp.abortPort = impl_.abortPort;
    resp.maxRecvSize = kMaxRecvSize;
    // Without lockDevice the reply goes out now. Otherwise it waits for the lock, and a failed
    // lock removes the new link and replies with only the error set.
    if (!p.lockDevice) return reply(resp);
    std::weak_ptr<Connection> weak = weak_from_this();
    // The callback checks the weak pointer before using the reply lambda, which holds a raw this.
    state->link->Lock(milliseconds(p.lockTimeout), [weak, resp, reply](Error e) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (e == Error::kNone) return reply(resp);
      self->links_.erase(std::remove(self->links_.begin(), self->links_.end(), resp.lid), self->links_.end());
      self->impl_.RemoveLink(resp.lid);
      CreateLinkResp failed;
      failed.error = e;
      reply(failed);
    });
  }

  // pending_ holds the latest pending call so that Close can cancel its timer. onTimeout runs only
  // if the timer expires before Finish, while the connection is open.
  std::shared_ptr<PendingCall> StartPending(milliseconds timeout, std::function<void()> onTimeout) {
    auto call = std::make_shared<PendingCall>(impl_.io);
    pending_ = call;
    call->timer.expires_after(timeout);
    std::weak_ptr<Connection> weak = weak_from_this();
    call->timer.async_wait([weak, call, onTimeout = std::move(onTimeout)](error_code ec) {
      auto self = weak.lock();
      if (ec || call->done || !self || self->closed_) return;
      onTimeout();
    });
    return call;
  }

  // Marks the pending call answered: false when it already was.
  bool Finish(const std::shared_ptr<PendingCall>& call) {
    // Enforces one reply per call: of the instrument's answer and the timer, only the first gets
    // through, and nothing gets through after Close.
    if (call->done || closed_) return false;
    call->done = true;
    call->timer.cancel();
    if (pending_ == call) pending_.reset();
    return true;
  }

  void Write(uint32_t xid, const WriteParms& p) {
    auto state = OwnLink(p.lid);
    WriteResp resp;
    const auto reply = [this, xid](const WriteResp& r) {
      XdrWriter results;
      r.Encode(results);
      Succeed(xid, results);
    };
    if (!state) {
      resp.error = Error::kInvalidLinkId;
      return reply(resp);
    }
    // Example: with 1 MiB minus 10 bytes held, a 20-byte write exceeds kMaxMessage, and the held
    // bytes are dropped.
    if (state->overlong || state->message.size() + p.data.size() > kMaxMessage) {
      if (!state->overlong) {
        impl_.Log("VXI-11: " + peer_ + " sent a message longer than " + std::to_string(kMaxMessage) +
                  " bytes; dropped");
      }
      state->message.clear();
      // The rest of it goes too, up to its END: it must not run as a message of its own.
      state->overlong = (p.flags & kFlagEnd) == 0;
      resp.error = Error::kOutOfResources;
      return reply(resp);
    }
    state->message += p.data;
    if ((p.flags & kFlagEnd) == 0) {
      // A partial write reports its own bytes accepted; the message runs only at END.
      resp.size = static_cast<uint32_t>(p.data.size());
      return reply(resp);
    }
    // The clear leaves a known empty value after the move.
    std::string message = std::move(state->message);
    state->message.clear();
    // Without the wait-lock flag the run does not wait for the lock at all.
    const milliseconds wait((p.flags & kFlagWaitLock) ? p.lockTimeout : 0);
    std::weak_ptr<Connection> weak = weak_from_this();
    std::weak_ptr<LinkState> weakState = state;
    // The timeout needs finish, and finish needs the PendingCall that StartPending creates. The
    // shared holder is filled afterwards, and finish ignores any call made while it is still
    // empty.
    auto call = std::make_shared<std::shared_ptr<PendingCall>>();
    const uint32_t size = static_cast<uint32_t>(p.data.size());
    auto finish = [weak, call, reply, size](Error e) {
      auto self = weak.lock();
      if (!self || !*call || !self->Finish(*call)) return;
      WriteResp r;
      r.error = e;
      // On an error the reply reports no bytes written.
      r.size = e == Error::kNone ? size : 0;
      reply(r);
    };
    // The message may wait for the lock as long as the client allows, and
    // then runs within the I/O timeout; past both, the client hears of it
    // and the message is aborted.
    *call = StartPending(milliseconds(p.ioTimeout) + wait, [weakState, finish] {
      // The timeout answers first. When the aborted run later calls finish, it finds the call done
      // and sends nothing.
      finish(Error::kIoTimeout);
      if (auto s = weakState.lock()) s->link->Abort();
    });
    Run(state, std::move(message), wait, finish);
  }

  // Static and bound only to LinkState, because a run may complete after its connection has gone.
  static void Run(const std::shared_ptr<LinkState>& state, std::string message, milliseconds wait,
                  std::function<void(Error)> finish) {
    if (state->running) {
      // One message at a time: this one starts when the one before ends.
      state->next = [weak = std::weak_ptr<LinkState>(state), message = std::move(message), wait,
                     finish]() mutable {
        if (auto s = weak.lock()) Run(s, std::move(message), wait, std::move(finish));
      };
      return;
    }
    state->running = true;
    // A device clear during the run bumps the generation, so the reply of this message is
    // discarded.
    const uint64_t generation = state->generation;
    std::weak_ptr<LinkState> weak = state;
    state->link->Run(std::move(message), wait, [weak, generation, finish](Error e, std::string reply) {
      auto s = weak.lock();
      if (!s) return;
      s->running = false;
      if (generation == s->generation && !reply.empty()) {
        // Example: with 4 MiB minus 100 bytes held, a 200-byte reply clears the buffer, and only
        // those 200 bytes remain.
        if (s->replies.size() + reply.size() > kMaxReplies) {
          // The client does not read its replies: keep the newest.
          s->replies.clear();
        }
        s->replies += reply;
      }
      // The write's answer goes out before a waiting read is woken, so the read sees these reply
      // bytes.
      finish(e);
      if (s->readWaiter && !s->replies.empty()) {
        auto waiter = std::move(s->readWaiter);
        s->readWaiter = nullptr;
        waiter(Error::kNone);
      }
      // Starts the run queued behind this one, if any.
      if (s->next) {
        auto next = std::move(s->next);
        s->next = nullptr;
        next();
      }
    });
  }

  void Read(uint32_t xid, const ReadParms& p) {
    auto state = OwnLink(p.lid);
    const bool termChar = (p.flags & kFlagTermCharSet) != 0;
    // The replies pointer is read only on kNone. TakeReadPiece takes at most requestSize bytes, or
    // stops at the term char when the client set one.
    const auto reply = [this, xid, p, termChar](Error e, std::string* replies) {
      ReadResp r;
      r.error = e;
      if (e == Error::kNone) {
        ReadPiece piece = TakeReadPiece(replies, p.requestSize, termChar, p.termChar);
        r.reason = piece.reason;
        r.data = std::move(piece.data);
      }
      XdrWriter results;
      r.Encode(results);
      Succeed(xid, results);
    };
    if (!state) return reply(Error::kInvalidLinkId, nullptr);
    // Bytes already waiting are answered at once, without a timer.
    if (!state->replies.empty()) return reply(Error::kNone, &state->replies);
    std::weak_ptr<Connection> weak = weak_from_this();
    std::weak_ptr<LinkState> weakState = state;
    auto call = std::make_shared<std::shared_ptr<PendingCall>>();
    // Woken by a completed run, by the abort channel, or by its own timer. Finish lets only the
    // first of these reply.
    auto finish = [weak, weakState, call, reply](Error e) {
      auto self = weak.lock();
      auto s = weakState.lock();
      if (!self || !s || !*call || !self->Finish(*call)) return;
      s->readWaiter = nullptr;
      reply(e, &s->replies);
    };
    *call = StartPending(milliseconds(p.ioTimeout), [finish] { finish(Error::kIoTimeout); });
    // Only one read can wait per link, because calls on a connection run one at a time.
    state->readWaiter = finish;
  }

  void Generic(uint32_t xid, CoreProc proc, const GenericParms& p) {
    auto state = OwnLink(p.lid);
    if (!state) {
      if (proc != CoreProc::kDeviceReadStb) return SucceedError(xid, Error::kInvalidLinkId);
      ReadStbResp r;
      r.error = Error::kInvalidLinkId;
      XdrWriter results;
      r.Encode(results);
      return Succeed(xid, results);
    }
    switch (proc) {
      case CoreProc::kDeviceReadStb: {
        ReadStbResp r;
        // The MAV bit is added whenever reply bytes are waiting to be read.
        r.stb = static_cast<uint8_t>(state->link->StatusByte() | (state->replies.empty() ? 0 : kStatusMav));
        XdrWriter results;
        r.Encode(results);
        return Succeed(xid, results);
      }
      case CoreProc::kDeviceClear:
        // Clearing resets the instrument and drops the partial message, unread replies and a
        // queued run. A write whose run is dropped gets its answer from its own timer.
        state->link->Clear();
        state->message.clear();
        state->overlong = false;
        state->replies.clear();
        state->next = nullptr;
        // Makes a run already under way discard its reply when it ends.
        ++state->generation;
        return SucceedError(xid, Error::kNone);
      case CoreProc::kDeviceTrigger:
        // No hardware trigger on this instrument.
        return SucceedError(xid, Error::kOperationNotSupported);
      // Remote and local both succeed, since every link is remote already.
      default:  // remote, local: every link is remote already
        return SucceedError(xid, Error::kNone);
    }
  }

  void Lock(uint32_t xid, const LockParms& p) {
    auto state = OwnLink(p.lid);
    if (!state) return SucceedError(xid, Error::kInvalidLinkId);
    std::weak_ptr<Connection> weak = weak_from_this();
    // As in Write, the lock is waited for only when the client sets the wait-lock flag.
    state->link->Lock(milliseconds((p.flags & kFlagWaitLock) ? p.lockTimeout : 0), [weak, xid](Error e) {
      auto self = weak.lock();
      if (self && !self->closed_) self->SucceedError(xid, e);
    });
  }

  // Abort calls arrive on a separate connection that owns no links, so the link is looked up
  // server-wide by id.
  void Abort(uint32_t xid, int32_t lid) {
    auto state = impl_.FindLink(lid);
    if (!state) return SucceedError(xid, Error::kInvalidLinkId);
    // The run is aborted, and any device_read waiting on this link gets kAbort.
    state->link->Abort();
    if (state->readWaiter) {
      auto waiter = std::move(state->readWaiter);
      state->readWaiter = nullptr;
      waiter(Error::kAbort);
    }
    SucceedError(xid, Error::kNone);
  }

  ServerState& impl_;
  tcp::socket socket_;
  Channel channel_;
  RecordReader reader_;
  std::array<char, kReadChunk> buffer_;
  std::string peer_;
  bool busy_ = false;
  bool closed_ = false;
  std::vector<int32_t> links_;
  std::shared_ptr<PendingCall> pending_;
};

// Open, reuse_address, bind and listen each run only if the step before succeeded. On the first
// failure, error names the endpoint and the reason.
bool ServerState::Bind(tcp::acceptor& acceptor, const tcp::endpoint& at, std::string* error) {
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = at.address().to_string() + ":" + std::to_string(at.port()) + ": " + ec.message();
    return false;
  }
  return true;
}

void ServerState::Accept(const std::shared_ptr<tcp::acceptor>& acceptor, Channel channel) {
  // The copied closed flag lets handlers left over from before a Close see true, even after Close
  // installs a new flag.
  acceptor->async_accept([this, acceptor, channel, closed = closed](error_code ec, tcp::socket socket) {
    if (*closed) return;
    // Cancelled accepts end the loop; other errors fall through to accept again.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      error_code peerEc;
      const auto peer = socket.remote_endpoint(peerEc);
      // A refused or filtered socket is closed when it goes out of scope at the end of the
      // handler.
      if (connections.size() >= MaxConnections()) {
        Log("VXI-11: refused a connection from " + peer.address().to_string() + ": " +
            std::to_string(connections.size()) + " open already");
      } else if (!peerEc && Allowed(peer.address())) {
        auto connection = std::make_shared<Connection>(*this, std::move(socket), channel);
        connections.insert(connection);
        connection->Start();
      }
    }
    // Re-armed after every accept, whatever its outcome, so one bad accept does not stop the
    // listener.
    Accept(acceptor, channel);
  });
}

std::vector<portmap::Mapping> ServerState::PortmapTable() const {
  // The abort port is not listed; clients learn it from create_link's reply.
  return {
      {portmap::kProgram, portmap::kVersion, portmap::kProtoTcp, ownPortmapPort},
      {portmap::kProgram, portmap::kVersion, portmap::kProtoUdp, ownPortmapPort},
      {kCoreProgram, kChannelVersion, portmap::kProtoTcp, corePort},
  };
}

// The broadcast address of the interface that holds `address` (IPv4, not
// loopback), where the portmapper's broadcast calls arrive; none otherwise.
std::optional<asio::ip::address_v4> BroadcastOf(const asio::ip::address& address) {
  // Only a specific, non-loopback IPv4 address can belong to one interface with a broadcast
  // address.
  if (!address.is_v4() || address.is_loopback() || address.to_v4().is_unspecified()) return std::nullopt;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address_v4> broadcast;
  // The first interface that holds the address gives the answer.
  for (const ifaddrs* entry = list; entry && !broadcast; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_broadaddr) continue;
    const auto* own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // Both sides are compared in host byte order.
    if (ntohl(own->sin_addr.s_addr) != address.to_v4().to_uint()) continue;
    const auto* brd = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
    broadcast = asio::ip::address_v4(ntohl(brd->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return broadcast;
}

void ServerState::ReceiveDatagram(const std::shared_ptr<udp::socket>& socket,
                                  const std::shared_ptr<udp::socket>& replyFrom) {
  // A fresh buffer and sender endpoint for each receive, kept alive by the handler.
  auto buffer = std::make_shared<std::array<char, kMaxDatagram>>();
  auto from = std::make_shared<udp::endpoint>();
  socket->async_receive_from(
      asio::buffer(*buffer), *from,
      [this, socket, replyFrom, buffer, from, closed = closed](error_code ec, std::size_t n) {
        if (*closed || ec == asio::error::operation_aborted) return;
        if (!ec && Allowed(from->address())) {
          auto reply = std::make_shared<std::string>(
              portmap::Answer(std::string_view(buffer->data(), n), PortmapTable()));
          if (!reply->empty()) {
            // The answer is sent without waiting. The handler holds the reply string until the
            // send completes, and any send error is ignored.
            replyFrom->async_send_to(asio::buffer(*reply), *from, [reply](error_code, std::size_t) {});
          }
        }
        // Receives again after every datagram, answered or not.
        ReceiveDatagram(socket, replyFrom);
      });
}

// Binds every socket before starting any. On failure nothing has been started, and the sockets
// bound so far close as their vectors are destroyed.
bool ServerState::StartOwnPortmapper(std::string* error) {
  std::vector<std::shared_ptr<tcp::acceptor>> tcpSockets;
  // Each UDP socket with the one its answers leave from.
  std::vector<std::pair<std::shared_ptr<udp::socket>, std::shared_ptr<udp::socket>>> udpSockets;
  const auto bindUdp = [this, error](const udp::endpoint& where) -> std::shared_ptr<udp::socket> {
    auto socket = std::make_shared<udp::socket>(io);
    error_code ec;
    socket->open(where.protocol(), ec);
    if (!ec) socket->set_option(udp::socket::reuse_address(true), ec);
    if (!ec) socket->bind(where, ec);
    if (ec) {
      *error = where.address().to_string() + ":" + std::to_string(where.port()) + "/udp: " + ec.message();
      return nullptr;
    }
    return socket;
  };
  for (const auto& at : options.listen) {
    const tcp::endpoint tcpAt(at.address(), options.portmapPort);
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    if (!Bind(*acceptor, tcpAt, error)) return false;
    tcpSockets.push_back(acceptor);
    auto socket = bindUdp(udp::endpoint(at.address(), options.portmapPort));
    if (!socket) return false;
    udpSockets.emplace_back(socket, socket);
    // A socket bound to one address hears no broadcast: a second one on the
    // interface's broadcast address does, and answers through the first.
    if (const auto broadcast = BroadcastOf(at.address())) {
      auto hearing = bindUdp(udp::endpoint(*broadcast, options.portmapPort));
      if (!hearing) return false;
      udpSockets.emplace_back(hearing, socket);
    }
  }
  // Set only after all binds succeeded, so PortmapTable lists the portmapper's own port only once
  // it runs.
  ownPortmapPort = options.portmapPort;
  for (auto& a : tcpSockets) {
    acceptors.push_back(a);
    Accept(a, Channel::kPortmap);
  }
  for (auto& [socket, replyFrom] : udpSockets) {
    datagramSockets.push_back(socket);
    ReceiveDatagram(socket, replyFrom);
  }
  return true;
}

}  // namespace

// Exists so that Server's header can hold ServerState behind an opaque pointer.
struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Server::Server(asio::io_context& io, Devices& devices, ServerOptions options)
    : impl_(std::make_unique<Impl>(io, devices, std::move(options))) {}

// Also unregisters from the system portmapper when Open registered there.
Server::~Server() { Close(); }

bool Server::Open(std::string* error) {
  Impl& d = *impl_;
  if (d.options.listen.empty()) {
    *error = "no address to listen on";
    return false;
  }
  *d.closed = false;
  std::vector<std::shared_ptr<tcp::acceptor>> core, abort;
  // The first address picks the ports; the others listen on the same ones.
  for (const auto& at : d.options.listen) {
    auto c = std::make_shared<tcp::acceptor>(d.io);
    auto a = std::make_shared<tcp::acceptor>(d.io);
    // The first address takes the configured port, which may be 0 for a port the system picks.
    // Later addresses bind that same core port and the first abort port.
    const uint16_t corePort = core.empty() ? at.port() : d.corePort;
    if (!d.Bind(*c, tcp::endpoint(at.address(), corePort), error) ||
        !d.Bind(*a, tcp::endpoint(at.address(), abort.empty() ? 0 : d.abortPort), error)) {
      Close();
      return false;
    }
    if (core.empty()) {
      d.corePort = c->local_endpoint().port();
      d.abortPort = a->local_endpoint().port();
    }
    core.push_back(c);
    abort.push_back(a);
  }
  for (auto& c : core) {
    d.acceptors.push_back(c);
    d.Accept(c, Channel::kCore);
  }
  for (auto& a : abort) {
    d.acceptors.push_back(a);
    d.Accept(a, Channel::kAbort);
  }

  // Registers the core port with the system's portmapper; success is what allows Close to
  // unregister later.
  const auto trySystem = [&] {
    d.systemRegistered = SystemPortmapSet(kCoreProgram, kChannelVersion, d.corePort);
    if (d.systemRegistered) d.portmapText = "system portmapper";
    return d.systemRegistered;
  };
  std::string ownError;
  const auto tryOwn = [&] {
    if (!d.StartOwnPortmapper(&ownError)) return false;
    d.portmapText = "own portmapper on " + std::to_string(d.ownPortmapPort);
    return true;
  };
  switch (d.options.portmap) {
    case Portmap::kSystem:
      if (!trySystem()) {
        *error = "the system's portmapper did not take the registration";
        Close();
        return false;
      }
      break;
    case Portmap::kOwn:
      if (!tryOwn()) {
        *error = "portmapper: " + ownError;
        Close();
        return false;
      }
      break;
    case Portmap::kAuto:
      // kAuto tries the system portmapper first, then its own. If both fail, this is only logged
      // and Open still succeeds.
      if (!trySystem() && !tryOwn()) {
        d.Log("VXI-11: no portmapper (none runs, and " + ownError +
              "): clients must be told the core channel's port " + std::to_string(d.corePort));
      }
      break;
    case Portmap::kNone:
      break;
  }
  return true;
}

uint16_t Server::CorePort() const { return impl_->corePort; }
uint16_t Server::AbortPort() const { return impl_->abortPort; }
std::string Server::PortmapText() const { return impl_->portmapText; }

void Server::Close() {
  Impl& d = *impl_;
  // Unregisters first, while the registration is still known.
  if (d.systemRegistered) {
    SystemPortmapUnset(kCoreProgram, kChannelVersion);
    d.systemRegistered = false;
  }
  *d.closed = true;
  // Handlers queued so far hold the old flag, now true, while the next Open sets this new one.
  d.closed = std::make_shared<bool>(true);
  error_code ec;
  for (auto& a : d.acceptors) a->close(ec);
  for (auto& s : d.datagramSockets) s->close(ec);
  d.acceptors.clear();
  d.datagramSockets.clear();
  // Closes from a moved-out set, so the server's set is already empty while each connection ends.
  auto connections = std::move(d.connections);
  d.connections.clear();
  for (const auto& c : connections) c->Close();
  // Links whose connection is gone already are gone too; this is the rest.
  while (!d.links.empty()) d.RemoveLink(d.links.begin()->first);
  // Closing leaves no portmapper in use, whichever one Open started.
  d.portmapText = "no portmapper";
}

}  // namespace ombrix::vxi11
