/*
 * Serves the web front over HTTP on a single listening endpoint, with HTTPS and plain HTTP told
 * apart per connection when TLS is configured, and upgrades page connections to WebSockets.
 * `Accept` takes each connection, applies the allow-list and the client cap, and hands it to a
 * `Detector` (TLS configured) or straight to an `HttpSession`. An `HttpSession` either redirects
 * to HTTPS, hands its stream to a `SocketSession`, or passes requests to `Core::Handle`, whose
 * slow work runs on a thread pool and whose replies are posted back to the session's executor.
 * `Core` is shared by every session through `shared_ptr`. It tracks sessions weakly so `Stop` can
 * close them, and it turns instrument events into coalesced state pushes to every page socket.
 */
#include "web/WebServer.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cmath>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "diagram/Geometry.h"
#include "model/SetupStore.h"
#include "web/Api.h"
#include "web/Assets.h"
#include "web/Pages.h"
#include "web/Routes.h"
#include "web/Security.h"

namespace ombrix::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using PlainStream = beast::tcp_stream;
using SslStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Caps both an HTTP request body (the parser's body limit) and a single WebSocket message
// (`read_message_max`).
constexpr std::size_t kBodyLimit = 64 * 1024;
// How long an HTTP connection may take to send its next request before the stream's timer ends the
// read.
constexpr std::chrono::seconds kIdle{60};
// Messages a page may have waiting before it counts as stuck and is closed.
constexpr std::size_t kMaxQueued = 256;
// These threads absorb blocking work, such as waiting on an instrument's future or verifying a
// password, so the io_context threads never wait on it.
constexpr int kPoolThreads = 4;

// Something the server closes when it stops.
struct Closable {
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// A page's socket, told of every instrument's changes.
struct Listener : Closable {
  // `k` is the instrument whose state `text` carries, or -1 for a reply to one message. `Queue`
  // never merges a -1 message with another.
  virtual void Send(int k, std::string text) = 0;
};

// What a request comes with besides itself.
struct Peer {
  // The remote IP as text, or "?" when the socket could not report it. It also keys the login
  // limiter.
  std::string address;
  // True once the connection speaks TLS. It picks "https" for the Origin check and adds Secure to
  // the session cookie.
  bool secure = false;
};

std::string Str(beast::string_view v) { return std::string(v.data(), v.size()); }

}  // namespace

// State shared by the server object, every session and every queued callback. Sessions hold it by
// `shared_ptr`; service callbacks and pushes hold it by `weak_ptr` and do nothing once it is gone.
struct WebServer::Core : std::enable_shared_from_this<WebServer::Core> {
  Core(net::io_context& io, WebConfig c)
      : io(io),
        config(std::move(c)),
        acceptor(io),
        store(config.setupFolder.empty() ? model::SetupStore::Default()
                                         : model::SetupStore(config.setupFolder)) {
    // Either the caller's metrics or the server's own, so `metrics` is never null after
    // construction.
    metrics = config.metrics ? config.metrics : &ownMetrics;
    // There is one flag per instrument, each behind a `unique_ptr`, because `std::atomic` can be
    // neither copied nor moved and so cannot sit directly in a growing vector.
    for (std::size_t k = 0; k < config.instruments.size(); ++k)
      pending.emplace_back(std::make_unique<std::atomic<bool>>(false));
  }

  net::io_context& io;
  WebConfig config;
  tcp::acceptor acceptor;
  model::SetupStore store;
  Metrics ownMetrics;
  Metrics* metrics = nullptr;
  SessionStore sessions;
  LoginLimiter limiter;
  // Set only when a certificate and a key are configured. Its presence makes `Accept` send
  // connections through a `Detector`.
  std::unique_ptr<ssl::context> tls;
  net::thread_pool pool{kPoolThreads};
  // Held for the server's lifetime and cleared in `Stop`.
  std::vector<service::Subscription> subscriptions;
  std::vector<std::unique_ptr<std::atomic<bool>>> pending;  // a push of instrument k is on its way

  std::mutex mutex;  // what follows
  // Both lists hold weak pointers, so a finished session is not kept alive by being listed.
  std::vector<std::weak_ptr<Closable>> connections;
  std::vector<std::weak_ptr<Listener>> listeners;
  // Slots taken by `TakeSlot` and given back by `Leave`, never above `config.maxClients`.
  int clients = 0;
  bool stopped = false;

  void Log(const std::string& text) const {
    if (config.log) config.log(text);
  }
  // A configured password hash means changes need a logged-in session.
  bool Locked() const { return !config.passwordHash.empty(); }
  int Count() const { return static_cast<int>(config.instruments.size()); }

  // ---- Connections

  // A place for one more client; its session gives it back (Leave).
  bool TakeSlot() {
    // Refuses after `Stop` as well as at the cap. For example, with `maxClients` 4 and four
    // connections open, the fifth is refused and logged by `Accept`.
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || clients >= config.maxClients) return false;
    ++clients;
    return true;
  }
  void Track(const std::shared_ptr<Closable>& c) {
    std::lock_guard<std::mutex> lock(mutex);
    // Registers the connection so `Stop` can close it.
    connections.push_back(c);
  }
  // Called exactly once per slot, by whoever ends the connection: `Detector` on a failed
  // detection, an `HttpSession` destructor unless the stream was upgraded, or a `SocketSession`
  // destructor.
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex);
    --clients;
  }
  void AddListener(const std::shared_ptr<Listener>& l) {
    std::lock_guard<std::mutex> lock(mutex);
    listeners.push_back(l);
    // Added to both lists: the listener gets pushes, and the connection is closed by `Stop`.
    connections.push_back(l);
  }

  // ---- Pushing changes

  // From a service's worker: one push per instrument on its way at a time,
  // made from the snapshots when it runs, so a burst of changes costs one.
  void Changed(int k) {
    // `exchange` returns the previous value. If a push for `k` is already queued, it will read the
    // latest snapshot when it runs, so this change rides along with it and a burst costs one push.
    if (pending[static_cast<std::size_t>(k)]->exchange(true)) return;
    // The push is posted to the io_context rather than run on the service's worker. It holds Core
    // weakly, so a push queued after the server is gone does nothing.
    net::post(io, [weak = weak_from_this(), k] {
      if (auto self = weak.lock()) self->Push(k);
    });
  }

  std::string StateMessage(int k) const {
    const WebInstrument& i = config.instruments[static_cast<std::size_t>(k)];
    // Reads status and setup at call time, so the message is always the current snapshot, not the
    // event that triggered it.
    Json message = InstrumentJson(k, i.addresses, i.service->CurrentStatus(), i.service->Setup());
    message["type"] = "state";
    return message.dump();
  }

  void Push(int k) {
    // The flag is cleared before the snapshot is read. A change arriving while `StateMessage` runs
    // then posts another push instead of being lost.
    pending[static_cast<std::size_t>(k)]->store(false);
    const std::string text = StateMessage(k);
    // Live listeners are copied under the lock and sent to outside it. `Send` only posts to each
    // socket's executor, so no socket work happens while the mutex is held.
    std::vector<std::shared_ptr<Listener>> now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = listeners.begin(); it != listeners.end();) {
        if (auto l = it->lock()) {
          now.push_back(std::move(l));
          ++it;
        } else {
          // Listeners whose sockets have ended are pruned here.
          it = listeners.erase(it);
        }
      }
    }
    for (const auto& l : now) l->Send(k, text);
  }

  // ---- Requests

  // Runs `work` on the pool (it may wait for an instrument or hash a
  // password), then `reply` with what it made.
  void Later(std::function<Response()> work, std::function<void(Response)> reply) {
    // `reply` runs on the pool thread that did the work. That is why `Handle` allows `reply` on
    // any thread, and why `HttpSession` posts replies back to its own executor.
    net::post(pool, [work = std::move(work), reply = std::move(reply)] { reply(work()); });
  }

  static std::string Token(const Request& req) {
    // Empty when the request has no session cookie. `SessionStore::Valid` then fails, as the tests
    // show for "".
    return CookieValue(Field(req, http::field::cookie), kSessionCookie);
  }
  bool LoggedIn(const Request& req) { return sessions.Valid(Token(req), Clock::now()); }
  // With no password configured, anyone may change. Otherwise only a valid session may.
  bool MayChange(const Request& req) { return !Locked() || LoggedIn(req); }
  // A page's socket asks at each change: a logout ends its right to change.
  bool MayChange(const std::string& token) { return !Locked() || sessions.Valid(token, Clock::now()); }

  static std::string Field(const Request& req, http::field f) {
    const auto it = req.find(f);
    return it == req.end() ? std::string() : Str(it->value());
  }

  bool SameSite(const Request& req, bool secure) const {
    const std::string host = Field(req, http::field::host);
    return HostAllowed(host, config.hostNames) &&
           OriginAllowed(Field(req, http::field::origin), host, secure ? "https" : "http");
  }

  // Every response gets the same no-store, anti-sniffing, anti-framing and same-origin content
  // policy headers, whatever its status.
  Response Make(const Request& req, http::status status, std::string body, std::string_view type) const {
    Response res{status, req.version()};
    res.set(http::field::server, "ombrixd");
    res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "same-origin");
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    // `prepare_payload` has set the length of the full body. For HEAD the body is dropped and that
    // length restored, so HEAD reports what GET would send.
    if (req.method() == http::verb::head) {
      const auto size = res.body().size();
      res.body().clear();
      res.content_length(size);
    }
    return res;
  }
  Response JsonReply(const Request& req, const Json& json, http::status status = http::status::ok) const {
    return Make(req, status, json.dump(), "application/json");
  }
  Response Error(const Request& req, http::status status, const std::string& text) const {
    return JsonReply(req, Json{{"error", text}}, status);
  }

  static http::status StatusOf(const service::Outcome& o) {
    // Invalid or out-of-range requests map to 400, a missing file to 404, and any other failure to
    // 503.
    if (o.Ok()) return http::status::ok;
    if (o.result == handle::Result::kInvalid || o.result == handle::Result::kRange)
      return http::status::bad_request;
    if (o.result == handle::Result::kFile) return http::status::not_found;
    return http::status::service_unavailable;
  }

  Response Outcome(const Request& req, int k, const service::Outcome& o) const {
    // Uses the outcome's own text when it has one, otherwise the generic text for its result code.
    // On success it returns the instrument's fresh state.
    if (!o.Ok()) return Error(req, StatusOf(o), o.text.empty() ? handle::ResultText(o.result) : o.text);
    const WebInstrument& i = config.instruments[static_cast<std::size_t>(k)];
    return JsonReply(req, InstrumentJson(k, i.addresses, i.service->CurrentStatus(), i.service->Setup()));
  }

  Response Welcome(const Request& req) const {
    std::vector<WelcomeInstrument> rows;
    for (const WebInstrument& i : config.instruments) {
      const service::Status s = i.service->CurrentStatus();
      // A non-empty status message takes the place of the info text in the welcome row.
      rows.push_back({i.addresses, service::StateName(s.state), s.message.empty() ? s.info : s.message});
    }
    return Make(req, http::status::ok, WelcomeHtml(config.identity, rows), "text/html; charset=utf-8");
  }

  std::vector<InstrumentAddresses> Addresses() const {
    std::vector<InstrumentAddresses> out;
    for (const WebInstrument& i : config.instruments) out.push_back(i.addresses);
    return out;
  }

  Response MetricsPage(const Request& req) const {
    MetricsSnapshot s = metrics->Snapshot();
    s.version = config.identity.version;
    for (const WebInstrument& i : config.instruments) {
      const service::Status st = i.service->CurrentStatus();
      // Present means any state but absent. Ready comes from the status itself.
      s.instruments.push_back({i.addresses.name, st.state != service::State::kAbsent, st.Ready()});
    }
    return Make(req, http::status::ok, MetricsText(s), "text/plain; version=0.0.4; charset=utf-8");
  }

  Response Diagram(const Request& req, const RouteMatch& r) const {
    const model::Setup setup = config.instruments[static_cast<std::size_t>(r.k)].service->Setup();
    diagram::Frame frame;
    // Optional. It must be a whole decimal number from 200 to 8000: "800px" fails because `end`
    // stops at 'p'. When it is absent, the frame keeps its default width.
    const std::string width = FormValue(r.query, "width");
    if (!width.empty()) {
      char* end = nullptr;
      const long w = std::strtol(width.c_str(), &end, 10);
      if (*end != '\0' || w < 200 || w > 8000)
        return Error(req, http::status::bad_request, "width must be 200..8000 pixels");
      frame.width = static_cast<int>(w);
    }
    diagram::TimeRange range;
    const std::string from = FormValue(r.query, "from"), to = FormValue(r.query, "to");
    // Both bounds come together, in seconds within -20..20, with `to` above `from`. For example,
    // from=0&to=0.5 becomes ticks 0 and 50000000 (1e8 ticks per second).
    if (!from.empty() || !to.empty()) {
      char* endFrom = nullptr;
      char* endTo = nullptr;
      const double f = std::strtod(from.c_str(), &endFrom), t = std::strtod(to.c_str(), &endTo);
      if (from.empty() || to.empty() || *endFrom || *endTo || !std::isfinite(f) || !std::isfinite(t) ||
          f < -20 || t > 20 || !(t > f))
        return Error(req, http::status::bad_request, "from and to are seconds, from below to");
      range.from = static_cast<diagram::Ticks>(std::llround(f * 1e8));
      range.to = static_cast<diagram::Ticks>(std::llround(t * 1e8));
      // Values closer than one tick can round to the same tick (0 and 1e-9 both give 0). `to` is
      // then pushed one tick past `from` so the range is never empty.
      if (range.to <= range.from) range.to = range.from + 1;
    }
    frame.height = diagram::PreferredHeight(diagram::LaneCount(setup));
    return JsonReply(req, DiagramJson(diagram::Layout(setup, frame, range)));
  }

  // Answers `req`; `reply` may be called on any thread, once.
  void Handle(Request&& req, const Peer& peer, const std::function<void(Response)>& reply) {
    // Routing comes first. The checks then run in order: instrument index, Host for every request,
    // Origin for changes and login/logout, and only then the session for changes.
    const std::string_view target(req.target().data(), req.target().size());
    const RouteMatch r =
        Route(std::string_view(req.method_string().data(), req.method_string().size()), target);
    // After this check, every later lookup of `config.instruments[r.k]` is within the configured
    // instruments.
    if (r.k >= Count())
      return reply(Error(req, http::status::not_found, "no instrument " + std::to_string(r.k)));
    // Every request is checked, reads included, so a page served under a rebound DNS name gets 421
    // and learns nothing.
    if (!HostAllowed(Field(req, http::field::host), config.hostNames))
      return reply(
          Error(req, http::status::misdirected_request, "this server does not answer for that host name"));
    // Login and logout get the Origin check even though they do not count as changes, so another
    // site cannot log a browser in or out.
    if ((r.changes || r.endpoint == Endpoint::kLogin || r.endpoint == Endpoint::kLogout) &&
        !SameSite(req, peer.secure))
      return reply(Error(req, http::status::forbidden, "the request comes from another site"));
    if (r.changes && !MayChange(req))
      return reply(Error(req, http::status::unauthorized, "log in to make changes"));

    switch (r.endpoint) {
      case Endpoint::kWelcome:
        return reply(Welcome(req));
      case Endpoint::kIdentification: {
        const std::string base =
            std::string(peer.secure ? "https://" : "http://") + Field(req, http::field::host);
        return reply(
            Make(req, http::status::ok, IdentificationXml(config.identity, Addresses(), base), "text/xml"));
      }
      case Endpoint::kControl: {
        const Asset* a = FindAsset("control.html");
        return reply(Make(req, http::status::ok, std::string(a->body), a->type));
      }
      case Endpoint::kStatic: {
        const Asset* a = FindAsset(r.name);
        if (!a) return reply(Error(req, http::status::not_found, "no such file"));
        return reply(Make(req, http::status::ok, std::string(a->body), a->type));
      }
      case Endpoint::kMetrics:
        return reply(MetricsPage(req));
      case Endpoint::kWebSocket:
        // An upgrade to this route is taken by `HttpSession` before `Handle`, so a request
        // reaching this point carries no Upgrade header.
        return reply(Error(req, http::status::upgrade_required, "this address takes WebSocket connections"));
      case Endpoint::kSession:
        return reply(JsonReply(req, {{"loggedIn", LoggedIn(req)},
                                     {"passwordRequired", Locked()},
                                     {"mayChange", MayChange(req)},
                                     {"instruments", Count()}}));
      case Endpoint::kLogin:
        return Login(std::move(req), peer, reply);
      case Endpoint::kLogout: {
        // The session is erased on the server and the cookie cleared with Max-Age=0. A page socket
        // opened with that token loses change rights at its next message, since `MayChange(token)`
        // is asked each time.
        sessions.Remove(CookieValue(Field(req, http::field::cookie), kSessionCookie));
        Response res = JsonReply(req, {{"loggedIn", false}});
        res.set(http::field::set_cookie, SessionCookieHeader("", peer.secure));
        return reply(std::move(res));
      }
      case Endpoint::kParameters:
        return reply(JsonReply(req, ParameterTableJson()));
      case Endpoint::kInstruments: {
        Json all = Json::array();
        for (int k = 0; k < Count(); ++k) {
          const WebInstrument& i = config.instruments[static_cast<std::size_t>(k)];
          all.push_back(InstrumentJson(k, i.addresses, i.service->CurrentStatus(), i.service->Setup()));
        }
        return reply(JsonReply(req, all));
      }
      case Endpoint::kInstrument: {
        const WebInstrument& i = config.instruments[static_cast<std::size_t>(r.k)];
        return reply(
            JsonReply(req, InstrumentJson(r.k, i.addresses, i.service->CurrentStatus(), i.service->Setup())));
      }
      case Endpoint::kDiagram:
        return reply(Diagram(req, r));
      case Endpoint::kSetParameter: {
        int index = 0;
        double value = 0;
        std::string error;
        bool notFound = false;
        // `notFound` tells an unknown parameter name (404) apart from a bad value (400).
        if (!ParseParameterChange(r.name, req.body(), &index, &value, &error, &notFound))
          return reply(Error(req, notFound ? http::status::not_found : http::status::bad_request, error));
        service::InstrumentService* s = config.instruments[static_cast<std::size_t>(r.k)].service;
        // Taken before the job is queued, so the recorded write time includes any wait for a pool
        // thread.
        const auto started = Clock::now();
        auto self = shared_from_this();
        return Later(
            [self, s, index, value, started, req = std::move(req), k = r.k] {
              // Blocks the pool thread until the instrument has applied the value, never an io
              // thread.
              const service::Outcome o = s->Set(index, value).get();
              self->metrics->Write(std::chrono::duration<double>(Clock::now() - started).count());
              return self->Outcome(req, k, o);
            },
            reply);
      }
      case Endpoint::kAction: {
        service::InstrumentService* s = config.instruments[static_cast<std::size_t>(r.k)].service;
        using Call = std::future<service::Outcome> (service::InstrumentService::*)();
        // Maps action names to service members. An unknown name gets 404 before any work is
        // queued.
        static const std::pair<const char*, Call> kActions[] = {
            {"reload", &service::InstrumentService::Reload},
            {"fpga", &service::InstrumentService::LoadImage},
            {"off", &service::InstrumentService::Off},
            {"restore", &service::InstrumentService::Restore},
        };
        Call call = nullptr;
        for (const auto& [name, c] : kActions)
          if (r.name == name) call = c;
        if (!call) return reply(Error(req, http::status::not_found, "no action " + r.name));
        auto self = shared_from_this();
        return Later([self, s, call, req = std::move(req),
                      k = r.k] { return self->Outcome(req, k, (s->*call)().get()); },
                     reply);
      }
      case Endpoint::kSetups: {
        try {
          // `Names` may throw, for example on a folder it cannot read; that becomes 500 with the
          // exception's text.
          return reply(JsonReply(req, store.Names()));
        } catch (const std::exception& e) {
          return reply(Error(req, http::status::internal_server_error, e.what()));
        }
      }
      case Endpoint::kSaveSetup: {
        // The name is checked before the store is touched. Saving runs on the io thread, not the
        // pool, and failures become 500.
        if (const std::string why = model::CheckSetupName(r.name); !why.empty())
          return reply(Error(req, http::status::bad_request, why));
        try {
          store.Save(r.name, config.instruments[static_cast<std::size_t>(r.k)].service->Setup());
          return reply(JsonReply(req, {{"saved", r.name}}));
        } catch (const std::exception& e) {
          return reply(Error(req, http::status::internal_server_error, e.what()));
        }
      }
      case Endpoint::kRecallSetup: {
        if (const std::string why = model::CheckSetupName(r.name); !why.empty())
          return reply(Error(req, http::status::bad_request, why));
        model::Setup setup;
        try {
          // Any failure to recall, including a missing setup, is reported as 404.
          setup = store.Recall(r.name);
        } catch (const std::exception& e) {
          return reply(Error(req, http::status::not_found, e.what()));
        }
        service::InstrumentService* s = config.instruments[static_cast<std::size_t>(r.k)].service;
        auto self = shared_from_this();
        // The recalled setup is copied into the pool job, which waits for the instrument to apply
        // it.
        return Later([self, s, setup, req = std::move(req),
                      k = r.k] { return self->Outcome(req, k, s->Apply(setup).get()); },
                     reply);
      }
      case Endpoint::kNotFound:
        return reply(Error(req, http::status::not_found, "nothing here"));
      case Endpoint::kMethodNotAllowed:
        return reply(Error(req, http::status::method_not_allowed, "that method is not taken here"));
    }
  }

  void Login(Request&& req, const Peer& peer, const std::function<void(Response)>& reply) {
    // A Content-Type starting with application/json selects a JSON body; anything else is read as
    // a form.
    const bool json = Field(req, http::field::content_type).rfind("application/json", 0) == 0;
    std::string password;
    if (json) {
      // Parsing without exceptions yields a discarded value on bad JSON. Anything but an object
      // with a string "password" leaves the password empty, which then fails verification.
      const Json doc = Json::parse(req.body(), nullptr, false);
      if (doc.is_object() && doc.contains("password") && doc["password"].is_string())
        password = doc["password"];
    } else {
      password = FormValue(req.body(), "password");
    }
    // A server without a password creates no session and says a password is not required.
    if (!Locked()) return reply(JsonReply(req, {{"loggedIn", false}, {"passwordRequired", false}}));
    // Checked before any hashing. Only failures are counted: a success neither resets the count
    // nor is counted itself.
    if (!limiter.Allowed(peer.address, Clock::now())) {
      Log("web: login from " + peer.address + " refused: too many failed logins");
      return reply(Error(req, http::status::too_many_requests, "too many failed logins: wait a minute"));
    }
    auto self = shared_from_this();
    Later(
        [self, peer, json, password = std::move(password), req = std::move(req)]() mutable {
          // crypt(3) verification is deliberately slow, so it runs on the pool. A failure is
          // recorded against the client's address.
          if (!VerifyPassword(password, self->config.passwordHash)) {
            self->limiter.Failed(peer.address, Clock::now());
            self->Log("web: failed login from " + peer.address);
            return self->Error(req, http::status::unauthorized, "wrong password");
          }
          const std::string token = self->sessions.Create(Clock::now());
          self->Log("web: login from " + peer.address);
          // JSON callers get JSON. A form post gets 303 to /control/0, so the browser follows with
          // a GET carrying the new cookie.
          Response res = json ? self->JsonReply(req, {{"loggedIn", true}})
                              : self->Make(req, http::status::see_other, "", "text/plain");
          if (!json) res.set(http::field::location, "/control/0");
          res.set(http::field::set_cookie, SessionCookieHeader(token, peer.secure));
          return res;
        },
        reply);
  }

  // A message from a page's socket, whose session is `token`: {"type":
  // "set", "k", "name", "value", "id"} or {"type": "sync"}. The answer, if any.
  void SocketMessage(const std::string& text, const std::string& token,
                     const std::function<void(std::string)>& answer, const std::function<void()>& sync) {
    metrics->Request("ws");
    const Json doc = Json::parse(text, nullptr, false);
    // The message's id is echoed in every result, or null when absent, so the page can match
    // answers to requests.
    const Json id = doc.is_object() && doc.contains("id") ? doc["id"] : Json();
    // Counts the error and answers with ok false. The answer goes through `Send(-1, ...)`, which
    // posts to the socket's strand.
    const auto fail = [&](const std::string& why) {
      metrics->Error("ws");
      answer(Json{{"type", "result"}, {"id", id}, {"ok", false}, {"error", why}}.dump());
    };
    if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string()) return fail("not a message");
    const std::string type = doc["type"];
    // A sync request queues every instrument's state again. It sends no result message.
    if (type == "sync") return sync();
    if (type != "set") return fail("unknown message type");
    // Asked at each set, so a logout or an expired session ends a socket's right to change without
    // closing it.
    if (!MayChange(token)) return fail("log in to make changes");
    // `k` must be an integer within the configured instruments: 1.5, "1" or -1 are refused.
    if (!doc.contains("k") || !doc["k"].is_number_integer() || doc["k"].get<int>() < 0 ||
        doc["k"].get<int>() >= Count())
      return fail("no such instrument");
    if (!doc.contains("name") || !doc["name"].is_string()) return fail("no parameter name");
    int index = 0;
    double value = 0;
    std::string error;
    // The value is rewrapped as {"value": ...} so the same parser as the HTTP parameter change
    // reads it. A missing value becomes null, and the parser decides.
    if (!ParseParameterChange(doc["name"].get<std::string>(),
                              Json{{"value", doc.value("value", Json())}}.dump(), &index, &value, &error))
      return fail(error);
    service::InstrumentService* s = config.instruments[doc["k"].get<std::size_t>()].service;
    const auto started = Clock::now();
    auto self = shared_from_this();
    // Waits for the instrument on the pool. `answer` holds the socket weakly, so a socket closed
    // meanwhile just drops the result.
    net::post(pool, [self, s, index, value, started, id, answer] {
      const service::Outcome o = s->Set(index, value).get();
      self->metrics->Write(std::chrono::duration<double>(Clock::now() - started).count());
      if (!o.Ok()) self->metrics->Error("ws");
      answer(Json{{"type", "result"}, {"id", id}, {"ok", o.Ok()}, {"error", o.Ok() ? "" : o.text}}.dump());
    });
  }

  void Accept();
  void Stop();
};

namespace {

using Core = WebServer::Core;

// ---- WebSocket ---------------------------------------------------------------------

template <typename Stream>
class SocketSession : public Listener, public std::enable_shared_from_this<SocketSession<Stream>> {
 public:
  // Takes the stream over from the `HttpSession` that read the upgrade. `token` is the session
  // cookie of that request and never changes afterwards.
  SocketSession(std::shared_ptr<Core> core, Stream&& stream, std::string token)
      : core_(std::move(core)), ws_(std::move(stream)), token_(std::move(token)) {}

  // The connection's place among the clients was the page's: it ends here.
  ~SocketSession() override {
    core_->metrics->Clients("ws", -1);
    // The `HttpSession` skipped its own `Leave` once upgraded, so the slot is given back exactly
    // once, here.
    core_->Leave();
  }

  void Run(Request req) {
    core_->metrics->Clients("ws", 1);
    // The HTTP expiry was switched off before handover. These suggested server timeouts take over
    // idle and handshake limits.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kBodyLimit);
    // Accepts with the request already read. Only after a successful handshake does the socket
    // become a listener, get every instrument's state and start reading.
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->core_->AddListener(self);
      self->Sync();
      self->Read();
    });
  }

  void Send(int k, std::string text) override {
    // May be called from any thread, since `Push` and pool jobs call it. It posts to the socket's
    // executor, where `Queue` and `Write` run, so the queue needs no lock.
    net::post(ws_.get_executor(), [self = this->shared_from_this(), k, text = std::move(text)]() mutable {
      self->Queue(k, std::move(text));
    });
  }

  void Close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      // Cancelling and closing makes pending reads and writes fail. Their handlers return without
      // rearming, and the last `shared_ptr` is released, which runs the destructor.
      beast::get_lowest_layer(self->ws_).cancel();
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void Sync() {
    for (int k = 0; k < core_->Count(); ++k) Queue(k, core_->StateMessage(k));
  }

  // On the strand. A state message replaces one of the same instrument that
  // has not gone out yet: a slow page gets the latest, not every step.
  void Queue(int k, std::string text) {
    // While `writing_` is set, the front entry is already going out and must not change, so the
    // search starts at 1. For example, with [state 0 (writing), state 1] queued, a new state 1
    // replaces the second entry, while a new state 0 is appended.
    for (std::size_t i = writing_ ? 1 : 0; i < queue_.size(); ++i) {
      if (queue_[i].first == k && k >= 0) {
        queue_[i].second = std::move(text);
        return;
      }
    }
    // A page that has let `kMaxQueued` messages pile up is closed rather than letting the queue
    // grow.
    if (queue_.size() >= kMaxQueued) return Close();
    queue_.emplace_back(k, std::move(text));
    // Starts the write chain only when none is running. Otherwise the running chain reaches the
    // new entry.
    if (!writing_) Write();
  }

  void Write() {
    writing_ = true;
    ws_.text(true);
    // The buffer points into the front entry, which stays in the deque until the write completes.
    // `emplace_back` on a deque does not move existing elements, so the buffer stays valid.
    ws_.async_write(net::buffer(queue_.front().second),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->queue_.pop_front();
                      self->writing_ = false;
                      // After an error the chain stops, and the remaining entries go with the
                      // session.
                      if (ec) return;
                      if (!self->queue_.empty()) self->Write();
                    });
  }

  void Read() {
    // One read at a time. The next read is started only after this message has been handed to
    // Core.
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      // The callbacks may run later on a pool thread. Holding the session weakly keeps them from
      // extending a closed socket's life.
      std::weak_ptr<SocketSession> weak = self;
      self->core_->SocketMessage(
          text, self->token_,
          [weak](std::string answer) {
            if (auto s = weak.lock()) s->Send(-1, std::move(answer));
          },
          [weak] {
            // `Sync` touches the queue, so it is posted onto the socket's executor rather than run
            // where the callback fires.
            if (auto s = weak.lock()) net::post(s->ws_.get_executor(), [s] { s->Sync(); });
          });
      self->Read();
    });
  }

  std::shared_ptr<Core> core_;
  websocket::stream<Stream> ws_;
  std::string token_;  // the session cookie it came with
  beast::flat_buffer buffer_;
  std::deque<std::pair<int, std::string>> queue_;
  bool writing_ = false;
};

// ---- HTTP ------------------------------------------------------------------------------

template <typename Stream>
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // `redirectOnly`: a plain connection to a server that speaks HTTPS; every
  // request is sent to the same place over HTTPS.
  HttpSession(std::shared_ptr<Core> core, Stream&& stream, beast::flat_buffer buffer, Peer peer,
              bool redirectOnly)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        peer_(std::move(peer)),
        redirectOnly_(redirectOnly),
        executor_(stream_.get_executor()) {}

  ~HttpSession() override {
    // `counted_` is cleared at upgrade, so an upgraded stream is counted as "ws" by its socket
    // session and not twice.
    if (counted_) core_->metrics->Clients("http", -1);
    // After an upgrade the slot belongs to the socket session, which calls `Leave` itself.
    if (!upgraded_) core_->Leave();
  }

  void Run() {
    core_->metrics->Clients("http", 1);
    counted_ = true;
    if constexpr (std::is_same_v<Stream, SslStream>) {
      // The handshake has 30 seconds. It starts with the bytes `Detector` already read, and those
      // bytes are consumed before the first HTTP read.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t used) {
                                if (ec) return;
                                self->buffer_.consume(used);
                                self->Read();
                              });
    } else {
      Read();
    }
  }

  void Close() override {
    net::post(executor_, [self = this->shared_from_this()] {
      // An upgraded session's stream has been moved away, so it is left alone here.
      if (self->upgraded_) return;  // the socket session closes itself
      beast::get_lowest_layer(self->stream_).cancel();
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    });
  }

 private:
  void Read() {
    // A fresh parser for each request, since a Beast parser handles one message. Each read
    // restarts the idle timer.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kIdle);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       // The client closed between requests. The session shuts its side and ends
                       // without another read.
                       if (ec == http::error::end_of_stream) return self->Shut();
                       if (ec) return;
                       self->OnRequest(self->parser_->release());
                     });
  }

  void OnRequest(Request req) {
    core_->metrics->Request("http");
    // Plain HTTP on a TLS server is answered with 301 to the same Host and target over HTTPS, and
    // the connection is then closed. A missing or foreign Host gets 400 instead, so the redirect
    // never points at a name the server does not answer for.
    if (redirectOnly_) {
      Response res{http::status::moved_permanently, req.version()};
      const auto host = req.find(http::field::host);
      if (host == req.end() || !HostAllowed(Str(host->value()), core_->config.hostNames)) {
        return Write(core_->Error(req, http::status::bad_request, "this server speaks HTTPS"));
      }
      res.set(http::field::location, "https://" + Str(host->value()) + Str(req.target()));
      res.keep_alive(false);
      res.prepare_payload();
      return Write(std::move(res));
    }
    // Only an Upgrade to the WebSocket route is taken here, and only after the same-site check.
    // Any other Upgrade falls through to `Handle` as an ordinary request.
    if (websocket::is_upgrade(req) &&
        Route("GET", std::string_view(req.target().data(), req.target().size())).endpoint ==
            Endpoint::kWebSocket) {
      if (!core_->SameSite(req, peer_.secure)) {
        core_->metrics->Error("http");
        return Write(core_->Error(req, http::status::forbidden, "the connection comes from another site"));
      }
      beast::get_lowest_layer(stream_).expires_never();
      core_->metrics->Clients("http", -1);
      counted_ = false;
      upgraded_ = true;
      // The stream moves into the socket session. This session starts no further read, so it ends
      // once the handler holding it returns.
      std::make_shared<SocketSession<Stream>>(core_, std::move(stream_), Core::Token(req))
          ->Run(std::move(req));
      return;
    }
    auto self = this->shared_from_this();
    core_->Handle(std::move(req), peer_, [self](Response res) {
      // The reply may arrive on a pool thread, so the write is posted onto the connection's
      // executor.
      net::post(self->executor_, [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
    });
  }

  void Write(Response res) {
    // Any status of 400 or above counts as an error in the metrics.
    if (res.result_int() >= 400) core_->metrics->Error("http");
    // The response lives in a `shared_ptr` captured by the handler, so it outlives the
    // asynchronous write.
    auto message = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *message,
                      [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        // `need_eof` is true when the response does not keep the connection alive,
                        // such as the HTTPS redirect or a client that asked to close.
                        if (message->need_eof()) return self->Shut();
                        self->Read();
                      });
  }

  void Shut() {
    if constexpr (std::is_same_v<Stream, SslStream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      // Sends the TLS close_notify, with 5 seconds allowed.
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      // Half-closes the sending side so the client sees the end of the stream.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  std::shared_ptr<Core> core_;
  Stream stream_;
  beast::flat_buffer buffer_;
  Peer peer_;
  bool redirectOnly_;
  bool counted_ = false;
  bool upgraded_ = false;  // the stream went to a socket session
  net::any_io_executor executor_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// A new connection to a server that speaks HTTPS: TLS, or plain HTTP that
// gets a redirect.
class Detector : public Closable, public std::enable_shared_from_this<Detector> {
 public:
  Detector(std::shared_ptr<Core> core, tcp::socket socket, Peer peer)
      : core_(std::move(core)),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        executor_(stream_.get_executor()) {}

  // `async_detect_ssl` reads the first bytes into `buffer_` and reports whether they open a TLS
  // handshake. The detection has 30 seconds.
  void Run() {
    stream_.expires_after(std::chrono::seconds(30));
    beast::async_detect_ssl(stream_, buffer_, [self = shared_from_this()](beast::error_code ec, bool tls) {
      // No session will exist for this connection, so the slot taken in `Accept` is given back
      // here.
      if (ec) return self->core_->Leave();
      Peer peer = self->peer_;
      peer.secure = tls;
      // From here on, `Close` leaves the stream alone, because the new session is tracked and
      // closed on its own.
      self->handed_ = true;
      if (tls) {
        auto s = std::make_shared<HttpSession<SslStream>>(
            self->core_, SslStream(std::move(self->stream_), *self->core_->tls), std::move(self->buffer_),
            peer, false);
        self->Hand(s);
      } else {
        // Plain connections to a TLS server become redirect-only sessions. The bytes already read
        // go along, so the request is parsed whole.
        auto s = std::make_shared<HttpSession<PlainStream>>(self->core_, std::move(self->stream_),
                                                            std::move(self->buffer_), peer, true);
        self->Hand(s);
      }
    });
  }

  void Close() override {
    net::post(executor_, [self = shared_from_this()] {
      if (!self->handed_) self->stream_.cancel();
    });
  }

 private:
  template <typename Session>
  void Hand(const std::shared_ptr<Session>& s) {
    // The session is tracked before it runs, so `Stop` can reach it from the first moment.
    core_->Track(s);
    s->Run();
  }

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Peer peer_;
  net::any_io_executor executor_;
  bool handed_ = false;
};

}  // namespace

void WebServer::Core::Accept() {
  // Each connection gets its own strand, so its handlers never run at the same time.
  acceptor.async_accept(net::make_strand(io),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          // `Stop` closed the acceptor. The chain of accepts ends here without
                          // rearming.
                          if (ec == net::error::operation_aborted) return;
                          {
                            std::lock_guard<std::mutex> lock(self->mutex);
                            if (self->stopped) return;
                          }
                          if (!ec) {
                            beast::error_code peerError;
                            const tcp::endpoint remote = socket.remote_endpoint(peerError);
                            Peer peer{peerError ? std::string("?") : remote.address().to_string(), false};
                            // A connection whose address cannot be read, or which fails the allow
                            // predicate when one is set, is logged and dropped. The socket closes
                            // when it goes out of scope.
                            if (peerError || (self->config.allow && !self->config.allow(remote.address()))) {
                              self->Log("web: refused " + peer.address + ": not on the allow-list");
                            } else if (!self->TakeSlot()) {
                              self->Log("web: refused " + peer.address + ": too many clients");
                            } else if (self->tls) {
                              auto d = std::make_shared<Detector>(self, std::move(socket), peer);
                              self->Track(d);
                              d->Run();
                            } else {
                              auto s = std::make_shared<HttpSession<PlainStream>>(
                                  self, PlainStream(std::move(socket)), beast::flat_buffer(), peer, false);
                              self->Track(s);
                              s->Run();
                            }
                          }
                          // Rearmed after every accept, refused ones and other errors included, so
                          // one bad connection does not end listening.
                          self->Accept();
                        });
}

void WebServer::Core::Stop() {
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A second call returns at once.
    if (stopped) return;
    stopped = true;
    // Live connections are collected under the lock. `Close` is called after the lock is released;
    // it only posts to each connection's executor.
    for (auto& w : connections)
      if (auto c = w.lock()) open.push_back(std::move(c));
    connections.clear();
  }
  subscriptions.clear();
  beast::error_code ec;
  // Closing the acceptor aborts the pending accept, which then stops the accept loop.
  acceptor.close(ec);
  for (auto& c : open) c->Close();
}

WebServer::WebServer(net::io_context& io, WebConfig config)
    : core_(std::make_shared<Core>(io, std::move(config))) {
  Core& c = *core_;
  if (!c.config.tlsCert.empty() || !c.config.tlsKey.empty()) {
    // Either both files are configured or neither. TLS versions below 1.2 are switched off.
    if (c.config.tlsCert.empty() || c.config.tlsKey.empty())
      throw std::runtime_error("HTTPS needs both a certificate and a key");
    c.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    c.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    try {
      c.tls->use_certificate_chain_file(c.config.tlsCert);
      c.tls->use_private_key_file(c.config.tlsKey, ssl::context::pem);
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot load the TLS certificate " + c.config.tlsCert + " or key " +
                               c.config.tlsKey + ": " + e.what());
    }
  }
  beast::error_code ec;
  c.acceptor.open(c.config.endpoint.protocol(), ec);
  // `reuse_address` lets a restarted server bind while old connections linger in TIME_WAIT.
  if (!ec) c.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) c.acceptor.bind(c.config.endpoint, ec);
  if (!ec) c.acceptor.listen(net::socket_base::max_listen_connections, ec);
  // Any failure while opening, binding or listening is thrown with the address and port. Accepting
  // waits for `Start`.
  if (ec)
    throw std::runtime_error("cannot listen on " + c.config.endpoint.address().to_string() + ":" +
                             std::to_string(c.config.endpoint.port()) + ": " + ec.message());
  for (int k = 0; k < c.Count(); ++k) {
    // Service callbacks hold Core weakly, so an event arriving after the server is gone does
    // nothing.
    std::weak_ptr<Core> weak = core_;
    c.subscriptions.push_back(c.config.instruments[static_cast<std::size_t>(k)].service->Subscribe(
        [weak, k](const service::Event&) {
          if (auto self = weak.lock()) self->Changed(k);
        }));
  }
}

WebServer::~WebServer() {
  core_->Stop();
  // After `Stop`, joining the pool lets every queued job finish before the server object goes.
  // Sessions may still hold Core for a while after that.
  core_->pool.join();
}

void WebServer::Start() { core_->Accept(); }

unsigned short WebServer::Port() const {
  beast::error_code ec;
  // Reports the port actually bound, which is useful when the configured port is 0. If the
  // acceptor cannot report it, the default endpoint gives 0.
  return core_->acceptor.local_endpoint(ec).port();
}

void WebServer::Stop() { core_->Stop(); }

Metrics& WebServer::metrics() { return *core_->metrics; }

}  // namespace ombrix::web
