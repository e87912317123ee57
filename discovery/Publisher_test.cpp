// The publisher without avahi-daemon. With a daemon, in private network
// namespaces, tests/test_mdns.py checks what a browser sees.
#include "discovery/Publisher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ombrix::discovery {
namespace {

using namespace std::chrono_literals;

// The publisher's log lines, for a test to wait on.
class Lines {
 public:
  Publisher::Log Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  // The lines once there are at least `count`, or when the wait ran out.
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 15s, [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST(Publisher, WithoutTheSystemBusLogsOneLineAndKeepsTheServices) {
  // A bus address where nothing listens: neither the bus nor the daemon.
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ombrix-no-bus", 1), 0);
  Lines lines;
  Publisher publisher(lines.Sink());
  const std::vector<Service> services =
      ServicesFor(Offer{"Lab\x01", {{"Ombrix", "Ombrix-5", "0", "1.0.0"}}, 5025, 111, std::nullopt});
  publisher.Publish(services);

  const std::vector<std::string> logged = lines.WaitFor(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("avahi-daemon"), std::string::npos) << logged[0];

  // Kept as asked, the name made fit to announce, until a daemon comes.
  std::vector<Service> expected = services;
  for (Service& service : expected) service.name = "Lab?";
  EXPECT_EQ(publisher.Current(), expected);

  publisher.Publish({});
  EXPECT_TRUE(publisher.Current().empty());
  publisher.Stop();
  publisher.Stop();
  EXPECT_EQ(lines.WaitFor(1).size(), 1u);
}

}  // namespace
}  // namespace ombrix::discovery
