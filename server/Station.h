// One instrument as the server offers it, and what every kind of client of
// it shares: how a line runs.
//
// A Station is one instrument's interpreter, the worker thread that runs
// the lines that wait for the instrument or the disk, and the lock a VXI-11
// link may hold on it. A Client is anyone whose lines run on a station (a
// raw socket, a VXI-11 link): its own Session (error queue, status, *OPC
// state), the line it runs and whether the worker has it.
//
// Threads: the network thread (the io_context's) does everything here
// except the steps of a line that the worker runs. A line runs its steps on
// the network thread until one must wait; the rest of the line then goes to
// the station's worker, which runs one such job at a time in the order they
// came, and the line's end comes back to the network thread. While the
// worker has a client (Busy()), only the worker touches its session and
// steps. So one client's lines stay in order, the lines that wait never
// interleave, and a slow instrument stalls neither the network nor the
// other instruments.
//
// The lock: while a client holds it, every other client's lines wait
// before they start (a line already on its way finishes). Releasing it
// tells the clients that waited, which try again.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/Commands.h"

namespace ombrix::server {

class Client;

// What the server tells of its clients and the lines they run, for its
// metrics; called on the network thread and on the workers.
class Meter {
 public:
  virtual ~Meter() = default;
  // A line of a client of `front` ("scpi": raw socket, "vxi11") ended;
  // `error` when it queued one; `writeSeconds`, from its start to its end,
  // is negative for a line that set nothing.
  virtual void Line(const char* front, bool error, double writeSeconds) = 0;
  // A client of `front` came (+1) or went (-1).
  virtual void Clients(const char* front, int delta) = 0;
};

// What every client of every station may hold.
struct Limits {
  std::size_t maxLine = 64 * 1024;
  // Replies held for a client: unsent, and those of its line in progress.
  std::size_t maxOutput = 1024 * 1024;
};

class Station {
 public:
  Station(boost::asio::io_context& io, std::string name, Interpreter& interpreter, Limits limits,
          Meter* meter = nullptr);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // "inst0", "inst1", ...
  const std::string& Name() const { return name_; }
  boost::asio::io_context& Io() const { return io_; }
  Interpreter& Commands() const { return interpreter_; }
  const Limits& Limit() const { return limits_; }
  Meter* Metering() const { return meter_; }

  // Runs `job` on the worker, after the jobs posted before it.
  template <class Job>
  void Post(Job&& job) {
    boost::asio::post(worker_, std::forward<Job>(job));
  }
  // Lets the job in progress finish and drops the ones not started.
  void StopWorker();

  // ---- The lock (network thread only).
  // Nobody else holds it: `client` may run a line.
  bool FreeFor(const Client* client) const { return holder_ == nullptr || holder_ == client; }
  bool HeldBy(const Client* client) const { return holder_ == client; }
  void Take(Client* client) { holder_ = client; }
  // Ends the lock if `client` holds it, and tells every waiting client.
  void Release(const Client* client);
  // `client` is told (Client::Resume) when the lock is released.
  void Await(const std::shared_ptr<Client>& client);

 private:
  boost::asio::io_context& io_;
  const std::string name_;
  Interpreter& interpreter_;
  const Limits limits_;
  Meter* const meter_;
  boost::asio::thread_pool worker_{1};
  const Client* holder_ = nullptr;
  std::vector<std::weak_ptr<Client>> waiting_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `front` names the kind of client in the metrics ("scpi", "vxi11").
  Client(Station& station, std::string peer, const char* front = "scpi");
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Station& Where() const { return station_; }
  const std::string& Peer() const { return peer_; }
  // The lock this client waited for was released: try again.
  virtual void Resume() = 0;

 protected:
  // Runs a line as this client: true when it ended here, false when its
  // rest went to the worker (LineEnded() follows on the network thread).
  // A client being dropped (Dropped()) runs nothing more.
  bool StartLine(std::string_view line);
  virtual void LineEnded() = 0;
  // On the worker, once it has run its part of a line: may send the
  // replies on their way at once, before the network thread hears of it.
  virtual void Deliver() {}

  bool Busy() const { return busy_; }
  // Why the client is to be closed ("" while it is fine).
  const std::string& Dropped() const { return drop_; }
  void Drop(std::string why) { drop_ = std::move(why); }
  // The line in progress has steps left (none while it is not Busy()).
  bool InLine() const { return !steps_.empty(); }
  void ForgetLine() {
    steps_.clear();
    next_ = 0;
  }

  Session session_;
  // Reply bytes the transport holds on their way out, counted against
  // maxOutput with the session's; written by the network thread, read by
  // the worker.
  std::atomic<std::size_t> sending_{0};

 private:
  // Runs the steps from next_ until one must wait (then the rest goes to
  // the worker: false) or the line ends or the client is dropped (true).
  bool RunSteps();
  // Runs one step; false when the client must stop (its replies pile up).
  bool FinishStep();

  Station& station_;
  const std::string peer_;
  const char* const front_;
  Meter* const meter_;
  std::vector<Step> steps_;
  // When the line in progress started, and the errors queued before it.
  std::chrono::steady_clock::time_point lineStart_;
  uint64_t errorsBefore_ = 0;
  std::size_t next_ = 0;
  bool busy_ = false;
  std::string drop_;
};

}  // namespace ombrix::server
