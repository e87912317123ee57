// The server's counters as Prometheus reads them: requests and errors per
// front, connected clients per protocol, and a histogram of how long a
// write takes from request to answer. Every front (web, SCPI, VXI-11)
// feeds the one registry from any thread; /metrics renders it.
//
// The text is Prometheus' exposition format 0.0.4; MetricsText is pure, so
// a table of cases tests it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ombrix::web {

// The upper bounds of the write latency buckets, in seconds.
inline constexpr std::array<double, 12> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                           0.01,   0.025,   0.05,   0.1,   0.25,   1.0};

struct Histogram {
  std::array<uint64_t, kLatencyBuckets.size()> buckets{};  // not cumulative: each bucket's own count
  uint64_t count = 0;
  double sum = 0;
};

// One instrument's gauges, read when the text is made.
struct InstrumentGauge {
  std::string name;  // "inst0"
  bool online = false;
  bool ready = false;
};

// Everything /metrics shows, at one moment.
struct MetricsSnapshot {
  std::string version;
  std::map<std::string, uint64_t> requests;  // by front: "http", "ws", "scpi", ...
  std::map<std::string, uint64_t> errors;
  std::map<std::string, int64_t> clients;  // by protocol
  Histogram writes;
  std::vector<InstrumentGauge> instruments;
};

class Metrics {
 public:
  // A request that reached `front`; an error is counted in addition.
  void Request(const std::string& front);
  void Error(const std::string& front);
  // A client of `protocol` connected (+1) or left (-1).
  void Clients(const std::string& protocol, int delta);
  // One write, from its request to its answer.
  void Write(double seconds);

  // The counters now (without version and instruments: the caller adds them).
  MetricsSnapshot Snapshot() const;

 private:
  mutable std::mutex mutex_;
  MetricsSnapshot data_;
};

// The exposition text of `snapshot`: build info, the instruments, the
// counters, the clients and the histogram, each family with HELP and TYPE.
std::string MetricsText(const MetricsSnapshot& snapshot);

// A label value as the format quotes it: backslash, double quote and line
// feed escaped.
std::string EscapeLabel(const std::string& value);

}  // namespace ombrix::web
