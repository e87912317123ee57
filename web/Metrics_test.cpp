/*
 * Checks Metrics and MetricsText together. Counters are fed through Metrics, the snapshot is
 * completed with version and instruments, and chosen lines must appear in the rendered text. Label
 * escaping and counting from several threads are tested too.
 */
#include "web/Metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace ombrix::web {
namespace {

bool Has(const std::string& text, const std::string& line) {
  // A line counts only as a whole line, after a newline or at the very start, and followed by a
  // newline. A prefix of a longer line does not match.
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(Metrics, CountersGaugesAndCumulativeBuckets) {
  Metrics m;
  m.Request("http");
  m.Request("http");
  m.Error("http");
  m.Error("scpi");  // an error alone still shows its front among the requests
  m.Clients("ws", 1);
  m.Clients("ws", 1);
  m.Clients("ws", -1);
  m.Write(0.0002);
  m.Write(0.003);
  m.Write(5.0);  // beyond every bucket: only +Inf holds it
  m.Write(-1);   // a clock step: counted as instant
  MetricsSnapshot s = m.Snapshot();
  s.version = "1.0.0";
  s.instruments = {{"inst0", true, true}, {"inst1", false, false}};
  const std::string text = MetricsText(s);
  // The bucket lines trace the four writes. -1 counts as 0 in le=0.0001. 0.0002 brings le=0.00025
  // to 2. 0.003 brings le=0.005 to 3. 5.0 appears only in +Inf and in the count of 4.
  for (const char* line : {
           "ombrix_build_info{version=\"1.0.0\"} 1",
           "ombrix_instrument_online{instrument=\"inst0\"} 1",
           "ombrix_instrument_ready{instrument=\"inst1\"} 0",
           "ombrix_requests_total{front=\"http\"} 2",
           "ombrix_requests_total{front=\"scpi\"} 0",
           "ombrix_errors_total{front=\"scpi\"} 1",
           "ombrix_clients{protocol=\"ws\"} 1",
           "ombrix_write_seconds_bucket{le=\"0.0001\"} 1",
           "ombrix_write_seconds_bucket{le=\"0.00025\"} 2",
           "ombrix_write_seconds_bucket{le=\"0.005\"} 3",
           "ombrix_write_seconds_bucket{le=\"1\"} 3",
           "ombrix_write_seconds_bucket{le=\"+Inf\"} 4",
           "ombrix_write_seconds_count 4",
           "# TYPE ombrix_write_seconds histogram",
           "# TYPE ombrix_requests_total counter",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
}

TEST(Metrics, LabelValuesAreEscaped) { EXPECT_EQ(EscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd"); }

TEST(Metrics, ManyThreadsLoseNoCount) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m] {
      for (int i = 0; i < 1000; ++i) {
        m.Request("scpi");
        m.Write(0.001);
      }
    });
  for (auto& t : threads) t.join();
  const MetricsSnapshot s = m.Snapshot();
  // Four threads each make 1000 calls, so every count must reach 4000.
  EXPECT_EQ(s.requests.at("scpi"), 4000u);
  EXPECT_EQ(s.writes.count, 4000u);
}

}  // namespace
}  // namespace ombrix::web
