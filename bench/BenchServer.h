// ombrixd's classes in a benchmark's own process, and many clients at once.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "model/SetupStore.h"
#include "server/Commands.h"
#include "server/Server.h"
#include "server/ServiceBackend.h"
#include "service/InstrumentService.h"

namespace ombrix::bench {

// ombrixd's pieces, wired as its main() wires them, on threads of their own,
// for the instrument on `link`; `image` is the FPGA image it uploads, `dir`
// holds the state file and the named setups.
class InProcessServer {
 public:
  // Builds the service, backend, interpreter and server in that order, each on the one before, and
  // ends the program on the first failure; it returns only once the backend reports the instrument
  // connected, polling every 5 ms for up to 10 s.
  InProcessServer(const std::string& link, const std::string& image, const std::string& dir) {
    std::string error;
    service::ServiceConfig config;
    config.port = link;
    config.cfgFile = image;
    config.stateFile = dir + "/state.ini";
    instrument_ = service::InstrumentService::Create(config, &error);
    if (!instrument_) Die(error);
    backend_ = std::make_unique<server::ServiceBackend>(*instrument_, model::SetupStore(dir + "/setups"));
    interpreter_ = std::make_unique<server::Interpreter>(*backend_, "bench");
    server::ServerOptions serverOptions;
    server::Endpoint endpoint;
    if (!server::ParseEndpoint("127.0.0.1:0", &endpoint, &error)) Die(error);
    serverOptions.listen = {endpoint};
    server_ = std::make_unique<server::Server>(io_, serverOptions, *interpreter_);
    if (!server_->Open(&error)) Die(error);
    const std::string address = server_->Addresses().at(0);
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    network_ = std::thread([this] { server_->Run(); });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!backend_->Connected()) {
      if (Clock::now() > deadline) Die("the instrument did not come online: " + backend_->Problem());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Stop comes before join so that the thread's Run can return and the join does not wait forever.
  ~InProcessServer() {
    server_->Stop();
    network_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  // Members are destroyed in reverse order, so server_ goes before io_ and the interpreter,
  // backend and instrument it refers to.
  std::unique_ptr<service::InstrumentService> instrument_;
  std::unique_ptr<server::ServiceBackend> backend_;
  std::unique_ptr<server::Interpreter> interpreter_;
  boost::asio::io_context io_;
  std::unique_ptr<server::Server> server_;
  std::thread network_;
  uint16_t port_ = 0;
};

struct CrowdFigures {
  Stats set, query;
  double setsPerSecond;
};

// `clients` clients at once, each setting a parameter of its own and
// querying another, `count` times each.
inline CrowdFigures Crowd(uint16_t port, int clients, int count) {
  // Client c sets header c % 8, so with more than eight clients two of them write the same
  // parameter.
  static const char* kHeaders[] = {"CHAN1:DEL", "CHAN2:DEL",  "CHAN3:DEL",  "CHAN4:DEL",
                                   "CHAN5:DEL", "CHAN1:WIDT", "CHAN2:WIDT", "CHAN3:WIDT"};
  // Each client appends only to its own vectors, so the threads need no lock.
  std::vector<std::vector<double>> sets(clients), queries(clients);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      LineClient client(port);
      // Clients connect before the clock starts; go releases them all at once, so connecting is
      // not timed.
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        // SetLine ends in *OPC?, so the reply "1" comes only once the write is done.
        if (client.Ask(SetLine(kHeaders[c % 8], i)) != "1") Die("set");
        sets[c].push_back(Us(Clock::now() - t0));
        t0 = Clock::now();
        if (client.Ask("CHAN5:WIDT?").empty()) Die("query");
        queries[c].push_back(Us(Clock::now() - t0));
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  // Throughput runs from the release to the last join: 4 clients × 1000 sets in 2 s gives 2000
  // sets per second.
  const double seconds = Us(Clock::now() - t0) / 1e6;
  std::vector<double> allSets, allQueries;
  for (int c = 0; c < clients; ++c) {
    allSets.insert(allSets.end(), sets[c].begin(), sets[c].end());
    allQueries.insert(allQueries.end(), queries[c].begin(), queries[c].end());
  }
  // With count 0 both summaries come back as -1.
  return {Summarise(allSets), Summarise(allQueries), clients * count / seconds};
}

}  // namespace ombrix::bench
