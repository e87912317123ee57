#include "server/Server.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrix::server {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// How long a job may keep the network waiting before the other thread takes
// over: longer than a write to the instrument takes unpaced, so that the
// usual request wakes no other thread.
constexpr long kTakeoverNs = 250 * 1000;
// The kernel's share of a client's unsent replies: bounded, so that a
// client that does not read reaches maxOutput soon.
constexpr int kSendBuffer = 256 * 1024;
// A peer that vanished without closing (a crashed PC, a pulled cable) is
// probed after this long without traffic, then every kKeepInterval seconds;
// kKeepProbes unanswered probes end the connection, about 90 s in all. A
// client that is there but quiet answers the probes and stays.
constexpr int kKeepIdle = 60;
constexpr int kKeepInterval = 10;
constexpr int kKeepProbes = 3;
// A peer that vanished while replies were on their way to it is not probed
// (its connection is not idle): it ends when they have gone unacknowledged
// this long, instead of after the system's quarter of an hour of retries.
constexpr unsigned kUnackedLimitMs = 90 * 1000;

std::string Errno() { return std::strerror(errno); }

}  // namespace

struct Server::Client {
  int fd = -1;
  std::string peer;
  server::Session session;
  std::string input;                // received, not yet run
  std::size_t scanned = 0;          // bytes of input known to hold no LF
  bool discarding = false;          // dropping the rest of an overlong line
  std::size_t sent = 0;             // bytes of session.output already sent
  std::vector<server::Step> steps;  // the line in progress
  std::size_t next = 0;             // its next step
  bool busy = false;                // a job has it: only the thread running the job touches it
  bool ended = false;               // the peer sent its last byte
  std::string drop;                 // why it is to be closed; "" while it is fine

  std::size_t Pending() const { return session.output.size() - sent; }
  // All its replies held here: unsent lines and those of the line in
  // progress, which a line of many queries piles up before it ends.
  std::size_t Held() const { return Pending() + session.replies.size(); }
};

Server::Server(ServerOptions options, server::Interpreter& interpreter)
    : options_(std::move(options)), interpreter_(interpreter) {
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

Server::~Server() {
  for (int fd : listeners_) close(fd);
  for (auto& client : clients_) close(client->fd);
  if (wake_ >= 0) close(wake_);
  if (timer_ >= 0) close(timer_);
}

void Server::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

bool Server::Open(std::string* error) {
  if (wake_ < 0 || timer_ < 0) {
    *error = "eventfd, timerfd: " + Errno();
    return false;
  }
  for (const Endpoint& endpoint : options_.listen) {
    const auto* address = reinterpret_cast<const sockaddr*>(&endpoint.address);
    const std::string name = FormatAddress(address);
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = "Cannot listen on " + name + ": " + Errno();
      return false;
    }
    listeners_.push_back(fd);
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // "[::]" takes IPv4 clients too; the allow list sees them as IPv4.
    if (address->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (bind(fd, address, endpoint.length) != 0 || listen(fd, SOMAXCONN) != 0) {
      *error = "Cannot listen on " + name + ": " + Errno();
      return false;
    }
  }
  return true;
}

std::vector<std::string> Server::Addresses() const {
  std::vector<std::string> names;
  for (int fd : listeners_) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    names.push_back(FormatAddress(reinterpret_cast<sockaddr*>(&address)));
  }
  return names;
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ArmTimer(1);  // the waiting thread
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);  // the leader
}

// ---- Turns -----------------------------------------------------------------------------

void Server::Run() {
  led_ = true;
  std::thread other([this] { Serve(false); });
  Serve(true);
  other.join();
  for (auto& client : clients_) close(client->fd);
  clients_.clear();
  for (int fd : listeners_) close(fd);
  listeners_.clear();
}

void Server::ArmTimer(long nanoseconds) {
  itimerspec when{};
  when.it_value.tv_sec = nanoseconds / 1000000000L;
  when.it_value.tv_nsec = nanoseconds % 1000000000L;
  timerfd_settime(timer_, 0, &when, nullptr);
}

void Server::Serve(bool leading) {
  for (;;) {
    if (!leading) {
      pollfd timer{timer_, POLLIN, 0};
      if (poll(&timer, 1, -1) < 0 && errno != EINTR) return;
      uint64_t expired;
      [[maybe_unused]] const ssize_t n = read(timer_, &expired, sizeof expired);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (led_) continue;  // the job ended before the timer, and its thread leads on
      led_ = true;
    }
    Client* job = Lead();
    if (job != nullptr) Execute(job);
    // Setting the timer forgets an expiry not yet read: it is set under the
    // lock, as Stop() sets it, so that a stop always reaches the waiting
    // thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (job == nullptr || stopping_) {
      stopping_ = true;
      ArmTimer(1);
      return;
    }
    ArmTimer(0);
    leading = !led_;
    if (leading) led_ = true;
  }
}

Server::Client* Server::Lead() {
  std::vector<pollfd> fds;
  std::vector<Client*> polled;
  while (!stopping_) {
    fds.clear();
    polled.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({options_.stopFd, POLLIN, 0});
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    const std::size_t firstClient = fds.size();
    for (auto& owned : clients_) {
      Client& client = *owned;
      if (client.busy) continue;  // a job has it; its end is noticed after
      short events = 0;
      if (!client.ended) events |= POLLIN;
      if (client.Pending() > 0) events |= POLLOUT;
      fds.push_back({client.fd, events, 0});
      polled.push_back(&client);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Log("poll: " + Errno());
      stopping_ = true;
      break;
    }
    if (fds[1].revents != 0) {
      stopping_ = true;
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
      TakeFinishedJobs();
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Client& client = *polled[i];
      const short revents = fds[firstClient + i].revents;
      if (revents == 0 || !client.drop.empty() || client.busy) continue;
      if (revents & POLLOUT) Flush(client);
      if (revents & (POLLIN | POLLHUP | POLLERR)) Read(client);
    }
    for (std::size_t k = 0; k < listeners_.size(); ++k) {
      if (fds[2 + k].revents != 0) Accept(listeners_[k]);
    }
    // Close what has ended: dropped clients, and clients that hung up once
    // their last line has run and its replies have gone out.
    for (auto it = clients_.begin(); it != clients_.end();) {
      Client& client = **it;
      if (!client.busy &&
          (!client.drop.empty() || (client.ended && client.steps.empty() && client.Pending() == 0))) {
        if (!client.drop.empty()) Log("dropped " + client.peer + ": " + client.drop);
        close(client.fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    if (taken_ != nullptr) {
      Client* job = taken_;
      taken_ = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        led_ = false;
      }
      ArmTimer(kTakeoverNs);
      return job;
    }
  }
  return nullptr;
}

void Server::Execute(Client* client) {
  for (;;) {
    // The rest of the client's line, then its replies straight out: the
    // leader does not touch a busy client.
    while (!client->steps.empty() && FinishStep(*client)) {
    }
    if (client->drop.empty()) Flush(*client);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.push_back(client);
      client = nullptr;
      if (!jobs_.empty() && !stopping_) {
        client = jobs_.front();
        jobs_.pop_front();
      } else {
        executing_ = false;
      }
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
    if (client == nullptr) return;
  }
}

void Server::Accept(int listener) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd =
        accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Log("accept: " + Errno());
      return;
    }
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    const std::string name = FormatAddress(peer);
    if (!options_.allow.Permits(peer)) {
      Log("refused " + name + ": not an allowed client (" + options_.allow.Text() + ")");
      close(fd);
      continue;
    }
    if (clients_.size() >= static_cast<std::size_t>(options_.maxClients)) {
      const std::string text =
          server::FormatError(server::kDeviceSpecificError,
                              "too many clients (at most " + std::to_string(options_.maxClients) + ")") +
          "\n";
      [[maybe_unused]] const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      Log("refused " + name + ": too many clients (at most " + std::to_string(options_.maxClients) + ")");
      close(fd);
      continue;
    }
    // Replies are small and awaited one by one: send each at once.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    // A dead peer's connection ends (its recv fails) and frees the place.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnackedLimitMs, sizeof kUnackedLimitMs);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->peer = name;
    clients_.push_back(std::move(client));
  }
}

void Server::Read(Client& client) {
  char buffer[kReadChunk];
  const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
  if (n > 0) client.input.append(buffer, static_cast<std::size_t>(n));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    client.ended = true;  // reset by the peer: nothing more to run or send
    client.input.clear();
    client.session.output.clear();
    client.sent = 0;
    return;
  }
  if (n == 0) {
    client.ended = true;
    // A last line without its LF is run and answered all the same.
    if (!client.input.empty() && client.input.back() != '\n') client.input.push_back('\n');
  }
  ProcessInput(client);
  if (!client.busy) Flush(client);
}

void Server::ProcessInput(Client& client) {
  std::size_t start = 0;
  while (!client.busy && client.drop.empty()) {
    if (!client.steps.empty()) {
      RunSteps(client);
      continue;
    }
    const std::size_t lf = client.input.find('\n', start + client.scanned);
    if (lf == std::string::npos) {
      const std::size_t held = client.input.size() - start;
      if (client.discarding) {
        start = client.input.size();
      } else if (held > options_.maxLine) {
        client.session.Error(
            server::kInputBufferOverrun,
            "a line is longer than " + std::to_string(options_.maxLine) + " bytes: it is dropped");
        client.discarding = true;
        start = client.input.size();
      }
      client.scanned = client.input.size() - start;
      break;
    }
    const std::string_view line(client.input.data() + start, lf - start);
    start = lf + 1;
    client.scanned = 0;
    if (client.discarding) {
      client.discarding = false;  // the end of the overlong line
      continue;
    }
    if (line.size() > options_.maxLine) {
      client.session.Error(
          server::kInputBufferOverrun,
          "a line is longer than " + std::to_string(options_.maxLine) + " bytes: it is dropped");
      continue;
    }
    client.steps = server::Compile(line);
    client.next = 0;
  }
  client.input.erase(0, start);
}

// Runs one step; false when the client must stop (its replies pile up).
bool Server::FinishStep(Client& client) {
  interpreter_.Run(client.steps[client.next++], client.session);
  if (client.next == client.steps.size()) {
    server::Interpreter::EndLine(client.session);
    client.steps.clear();
    client.next = 0;
  }
  if (client.Held() > options_.maxOutput) {
    client.drop =
        "it does not read its replies (more than " + std::to_string(options_.maxOutput) + " bytes wait)";
    return false;
  }
  return true;
}

void Server::RunSteps(Client& client) {
  while (!client.steps.empty()) {
    if (client.steps[client.next].Waits()) {
      client.busy = true;
      std::lock_guard<std::mutex> lock(mutex_);
      if (executing_) {
        jobs_.push_back(&client);  // for the thread that runs jobs now
      } else {
        executing_ = true;  // this thread runs it once it has handed over the lead
        taken_ = &client;
      }
      return;
    }
    if (!FinishStep(client)) return;
  }
}

void Server::Flush(Client& client) {
  std::string& out = client.session.output;
  while (client.sent < out.size()) {
    const ssize_t n =
        send(client.fd, out.data() + client.sent, out.size() - client.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      client.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer is gone: what is left can never be delivered.
    client.ended = true;
    client.input.clear();
    out.clear();
    client.sent = 0;
    return;
  }
  if (client.sent == out.size()) {
    out.clear();
    client.sent = 0;
  } else if (client.sent > kReadChunk) {
    out.erase(0, client.sent);
    client.sent = 0;
  }
}

// ---- Jobs ----------------------------------------------------------------------------------

void Server::TakeFinishedJobs() {
  std::vector<Client*> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished.swap(finished_);
  }
  for (Client* client : finished) {
    client->busy = false;
    if (!client->drop.empty()) continue;
    ProcessInput(*client);
    if (!client->busy) Flush(*client);
  }
}

}  // namespace ombrix::server
