// The SCPI server's network side: TCP clients over poll(), served by two
// threads that take turns.
//
// One thread leads: it polls, accepts, reads, parses and runs every unit
// that answers from memory (a query of the setup, the error queue, *IDN?)
// at once. The first unit of a line that must wait for the instrument or
// the disk makes the leader take the rest of that line as its job and run
// it itself, so that a request goes on without waking another thread. A
// timer armed for the job wakes the other thread after 250 us: from then on
// it leads, so a job that waits long (a silent instrument, an FPGA upload)
// stalls the other clients for that long at most. The thread that
// ran the job leads again when nobody took over, and waits for the timer
// otherwise. While one thread runs a job, the leader queues further jobs
// for it. So one client's units run at a time and commands from different
// clients never interleave, and a client's further input waits until its
// job is done.
//
// Limits, each with its reaction: a line longer than maxLine queues -363
// and the rest of the line is dropped; replies that pile up beyond
// maxOutput, unsent or gathered for the line in progress, drop the client;
// a client beyond maxClients is told so and closed; a client outside the
// allow list is closed at once. All are logged. TCP keepalive ends the
// connection of a peer that vanished without closing after about 90 s; a
// client that is there but quiet stays as long as it likes.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/Addresses.h"
#include "server/Commands.h"

namespace ombrix::server {

struct ServerOptions {
  std::vector<Endpoint> listen;
  AllowList allow;
  int maxClients = 16;
  std::size_t maxLine = 64 * 1024;
  // Replies held for a client: unsent, and those of its line in progress.
  std::size_t maxOutput = 1024 * 1024;
  // When this descriptor becomes readable (a signalfd), Run() ends.
  int stopFd = -1;
  // One line per event worth an administrator's attention.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  Server(ServerOptions options, server::Interpreter& interpreter);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on every address. False with a reason ("Cannot
  // listen on 127.0.0.1:5025: Address already in use").
  bool Open(std::string* error);
  // The addresses listened on, with the ports as bound ("127.0.0.1:5025").
  std::vector<std::string> Addresses() const;

  // Serves (on the calling thread and one more) until Stop() or the stop
  // descriptor; then lets the job in progress finish and closes every
  // client and listening socket.
  void Run();
  // From any thread (not a signal handler: use the stop descriptor).
  void Stop();

 private:
  struct Client;

  void Accept(int listener);
  void Read(Client& client);
  void ProcessInput(Client& client);
  // Runs the steps of the line in progress until one must wait (then the
  // rest is a job: taken by this thread, or queued) or the line ends.
  void RunSteps(Client& client);
  bool FinishStep(Client& client);
  void Flush(Client& client);
  // One thread's turns: lead, run the job it took, lead again or wait for
  // the timer to take over.
  void Serve(bool leading);
  void ArmTimer(long nanoseconds);
  // Polls and serves until stopping (nullptr) or until this thread took a
  // job, which it returns with the lead handed over.
  Client* Lead();
  // Runs the client's job, then the queued ones.
  void Execute(Client* client);
  void TakeFinishedJobs();
  void Log(const std::string& line) const;

  ServerOptions options_;
  server::Interpreter& interpreter_;
  std::vector<int> listeners_;
  int wake_ = -1;  // eventfd: a job finished, or Stop()
  std::atomic<bool> stopping_{false};
  std::list<std::unique_ptr<Client>> clients_;

  int timer_ = -1;           // timerfd: the waiting thread takes over the lead
  std::mutex mutex_;         // the turns and the jobs
  bool led_ = false;         // a thread leads
  bool executing_ = false;   // a thread runs jobs (or the leader took one)
  Client* taken_ = nullptr;  // the job the leader took; the leader's own
  std::deque<Client*> jobs_;
  std::vector<Client*> finished_;
};

}  // namespace ombrix::server
