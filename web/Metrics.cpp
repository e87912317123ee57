/*
 * Collects the server's counters under one mutex and renders them as Prometheus exposition text.
 * Request, Error, Clients and Write each lock and update the shared MetricsSnapshot. Snapshot
 * copies it out under the same lock. MetricsText takes that copy, after the caller has added
 * version and instruments, and writes each family's HELP and TYPE lines, then its samples. The
 * per-bucket latency counts become the cumulative counts the format expects.
 */
#include "web/Metrics.h"

#include <charconv>
#include <cmath>

namespace ombrix::web {

void Metrics::Request(const std::string& front) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++data_.requests[front];
}

void Metrics::Error(const std::string& front) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++data_.errors[front];
  // emplace leaves an existing count alone. A front first seen through Error appears with 0
  // requests, and one already counted keeps its total.
  data_.requests.emplace(front, 0);  // an error's front shows among the requests too
}

void Metrics::Clients(const std::string& protocol, int delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_.clients[protocol] += delta;
}

void Metrics::Write(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // a clock step or a NaN counts as instant
  std::lock_guard<std::mutex> lock(mutex_);
  Histogram& h = data_.writes;
  // The first bucket whose bound is at least the value takes it, so 0.0002 goes to 0.00025. A
  // value above 1.0 lands in no bucket and shows only in count, which renders as the +Inf bucket.
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    if (seconds <= kLatencyBuckets[i]) {
      ++h.buckets[i];
      break;
    }
  }
  ++h.count;
  h.sum += seconds;
}

MetricsSnapshot Metrics::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller renders it without holding the lock.
  return data_;
}

std::string EscapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The shortest text that reads back as `value`; plain digits ("0.0001",
// not "1e-04") where that is not longer than it needs to be.
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[400];
  const double magnitude = std::fabs(value);
  // Uses fixed notation for zero and for magnitudes from 1e-6 up to below 1e15, and general
  // notation otherwise. to_chars without a precision gives the shortest text that reads back, so
  // 0.00025 becomes "0.00025" and 1.0 becomes "1".
  const auto format = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15) ? std::chars_format::fixed
                                                                                : std::chars_format::general;
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void Sample(std::string* out, const std::string& name, const std::string& labels, const std::string& value) {
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += ' ';
  *out += value;
  *out += '\n';
}

std::string Label(const char* key, const std::string& value) {
  return std::string(key) + "=\"" + EscapeLabel(value) + "\"";
}

template <typename Map>
void ByLabel(std::string* out, const char* name, const char* key, const Map& values) {
  // std::map is ordered, so samples come out sorted by label value.
  for (const auto& [label, value] : values) Sample(out, name, Label(key, label), std::to_string(value));
}

}  // namespace

std::string MetricsText(const MetricsSnapshot& s) {
  std::string out;
  Family(&out, "ombrix_build_info", "gauge", "The software's version; always 1.");
  Sample(&out, "ombrix_build_info", Label("version", s.version), "1");

  Family(&out, "ombrix_instrument_online", "gauge", "1 while the instrument is recognised.");
  for (const InstrumentGauge& i : s.instruments)
    Sample(&out, "ombrix_instrument_online", Label("instrument", i.name), i.online ? "1" : "0");
  Family(&out, "ombrix_instrument_ready", "gauge", "1 while the instrument takes changes at once.");
  for (const InstrumentGauge& i : s.instruments)
    Sample(&out, "ombrix_instrument_ready", Label("instrument", i.name), i.ready ? "1" : "0");

  Family(&out, "ombrix_requests_total", "counter", "Requests each front received.");
  ByLabel(&out, "ombrix_requests_total", "front", s.requests);
  Family(&out, "ombrix_errors_total", "counter", "Requests each front answered with an error.");
  ByLabel(&out, "ombrix_errors_total", "front", s.errors);
  Family(&out, "ombrix_clients", "gauge", "Clients connected now, by protocol.");
  ByLabel(&out, "ombrix_clients", "protocol", s.clients);

  Family(&out, "ombrix_write_seconds", "histogram", "Time from a write's request to its answer.");
  // Buckets are stored per range, but each le line must count everything at or below its bound.
  // The counts are therefore summed as the bounds rise.
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    cumulative += s.writes.buckets[i];
    Sample(&out, "ombrix_write_seconds_bucket", Label("le", Number(kLatencyBuckets[i])),
           std::to_string(cumulative));
  }
  // The +Inf bucket is the total count, which includes writes slower than the last bound.
  Sample(&out, "ombrix_write_seconds_bucket", Label("le", "+Inf"), std::to_string(s.writes.count));
  Sample(&out, "ombrix_write_seconds_sum", "", Number(s.writes.sum));
  Sample(&out, "ombrix_write_seconds_count", "", std::to_string(s.writes.count));
  return out;
}

}  // namespace ombrix::web
