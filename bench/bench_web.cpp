// What the web front adds to a change, and what its open pages cost:
//
//   - a change made in a page (its PUT) until the instrument's register
//     holds it, against ombrix_set from the handle library;
//   - a change made by another client until an open page hears of it
//     (its WebSocket message): a PUT of the API, and a SCPI set over the
//     instrument's raw socket, against the same;
//   - the server's CPU and memory with 50 pages open, idle and while
//     another client makes 10 changes a second.
//
//   bench_web [--count N] [--seconds S]
//
// The server is ombrixd as a program on a simulated instrument of its own
// (an ombrix-sim process), the library on another alike, so their requests
// alternate and share whatever else the machine does.
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "ombrix_handle.h"

namespace {

using namespace ombrix;
using bench::Clock;
using bench::Die;
using bench::Summarise;
using bench::Us;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A keep-alive HTTP client.
class HttpClient {
 public:
  HttpClient(boost::asio::io_context& io, uint16_t port) : stream_(io), port_(port) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  int Put(const std::string& target, const std::string& body) {
    http::request<http::string_body> req{http::verb::put, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return res.result_int();
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  uint16_t port_;
};

// A page's socket.
class Page {
 public:
  Page(boost::asio::io_context& io, uint16_t port) : ws_(io) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  // Reads messages until one says that `name` is `seconds`.
  void Until(const char* name, double seconds) {
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      const auto m = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (m.is_object() && m.value("type", "") == "state" && m["setup"][name].is_number() &&
          std::fabs(m["setup"][name].get<double>() - seconds) < 1e-12)
        return;
    }
  }
  websocket::stream<beast::tcp_stream>& Socket() { return ws_; }

 private:
  websocket::stream<beast::tcp_stream> ws_;
};

struct Usage {
  double cpuSeconds;
  long rssKib;
};

Usage UsageOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  long rss = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  return {static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK)), rss};
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--count") count = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  bench::Scratch dir("web");
  const std::string image = dir.Write("image.fpga", bench::SmallImage());
  bench::SimProgram libSim(dir.Dir() + "/lib", image, 0);
  bench::SimProgram webSim(dir.Dir() + "/web", image, 0);
  bench::Child host(
      {bench::Beside("ombrixd"), "--port", dir.Dir() + "/web", "--cfg-file", image, "--listen", "127.0.0.1:0",
       "--http", "127.0.0.1:0", "--portmap", "none", "--no-mdns", "--state", dir.Dir() + "/state.ini"},
      {{"XDG_CONFIG_HOME", dir.Dir() + "/config"}, {"XDG_STATE_HOME", dir.Dir() + "/state"}},
      dir.Dir() + "/ombrixd.log");
  // Its start lines tell the raw socket's port, then the web page's.
  uint16_t port = 0, rawPort = 0;
  while (port == 0) {
    const std::string line = host.ReadLine();
    const std::size_t colon = line.find("127.0.0.1:");
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
      rawPort = static_cast<uint16_t>(std::stoi(line.substr(colon + 10)));
    if (line.rfind("web page on ", 0) == 0 && colon != std::string::npos)
      port = static_cast<uint16_t>(std::stoi(line.substr(colon + 10)));
    if (line.empty()) Die("ombrixd did not start: see its log");
  }

  ombrix_handle* handle = ombrix_open((dir.Dir() + "/lib").c_str());
  if (!handle) Die(std::string("ombrix_open: ") + ombrix_error());
  const auto& imageBytes = bench::SmallImage();
  if (ombrix_load_fpga(handle, imageBytes.data(), imageBytes.size(), nullptr, nullptr) != OMBRIX_OK)
    Die(std::string("FPGA upload: ") + ombrix_last_error(handle));
  boost::asio::io_context io;
  HttpClient client(io, port);
  Page page(io, port);
  // Online: a change is taken at once.
  const auto online = Clock::now() + std::chrono::seconds(30);
  while (client.Put("/api/instruments/0/parameters/delayA", "{\"value\": 1e-6}") != 200) {
    if (Clock::now() > online) Die("the instrument never came online");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  boost::asio::ip::tcp::socket scpi(io);
  scpi.connect({boost::asio::ip::make_address("127.0.0.1"), rawPort});
  std::vector<double> library, put, heard, scpiHeard;
  for (int i = 0; i < count; ++i) {
    // Each value differs from the one before, so every change is a write.
    const double us = 1.0 + (i % 100) * 0.01 + 0.5 * (i % 2);
    auto t0 = Clock::now();
    if (ombrix_set(handle, "delayB", us) != OMBRIX_OK) Die(ombrix_last_error(handle));
    library.push_back(Us(Clock::now() - t0));

    char body[64];
    std::snprintf(body, sizeof body, "{\"value\": %.2fe-6}", us);
    t0 = Clock::now();
    if (client.Put("/api/instruments/0/parameters/delayB", body) != 200) Die("PUT refused");
    put.push_back(Us(Clock::now() - t0));
    // The page hears of the change the PUT made: from the PUT's start.
    page.Until("delayB", us / 1e6);
    heard.push_back(Us(Clock::now() - t0));

    // The same change over SCPI, until the page hears of it.
    const double other = us + 0.25;
    std::snprintf(body, sizeof body, "CHAN2:DEL %.2fUS\n", other);
    t0 = Clock::now();
    boost::asio::write(scpi, boost::asio::buffer(body, std::strlen(body)));
    page.Until("delayB", other / 1e6);
    scpiHeard.push_back(Us(Clock::now() - t0));
  }
  const auto lib = Summarise(library), p = Summarise(put), h = Summarise(heard), sh = Summarise(scpiHeard);
  std::printf("| path | median µs | p99 µs | median / library |\n|---|---|---|---|\n");
  std::printf("| library: `ombrix_set` | %.1f | %.1f | 1.0 |\n", lib.median, lib.p99);
  std::printf("| page change: PUT until the register holds it | %.1f | %.1f | %.1f |\n", p.median, p.p99,
              p.median / lib.median);
  std::printf("| another client's change until a page hears it | %.1f | %.1f | %.1f |\n", h.median, h.p99,
              h.median / lib.median);
  std::printf("| a SCPI set until a page hears it | %.1f | %.1f | %.1f |\n", sh.median, sh.p99,
              sh.median / lib.median);

  // 50 pages open: the server's CPU share and memory, idle and busy.
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < 50; ++i) pages.push_back(std::make_unique<Page>(io, port));
  // The pages read on a thread of their own so the server never waits on them.
  std::atomic<bool> done{false};
  std::thread readers([&] {
    for (auto& pg : pages) beast::get_lowest_layer(pg->Socket()).socket().non_blocking(true);
    while (!done) {
      for (auto& pg : pages) {
        char chunk[65536];
        boost::system::error_code ec;
        while (beast::get_lowest_layer(pg->Socket()).socket().read_some(boost::asio::buffer(chunk), ec) > 0) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto measure = [&](bool busy) {
    const Usage before = UsageOf(host.Pid());
    const auto start = Clock::now();
    int i = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
      if (busy) {
        char body[64];
        std::snprintf(body, sizeof body, "{\"value\": %d.5e-6}", 1 + i++ % 9);
        client.Put("/api/instruments/0/parameters/delayC", body);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Usage after = UsageOf(host.Pid());
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("| 50 pages, %s | %.1f %% of one core | %ld KiB resident |\n", busy ? "10 changes/s" : "idle",
                100 * (after.cpuSeconds - before.cpuSeconds) / wall, after.rssKib);
  };
  std::printf("\n| server | CPU | memory |\n|---|---|---|\n");
  measure(false);
  measure(true);
  done = true;
  readers.join();
  ombrix_close(handle);
  return 0;
}
