// libombrix through its C header, as another language would call it.
#include "ombrix_handle.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"
#include "TestInstrument.h"

namespace {

using ombrix::sim::Fault;
using ombrix::sim::testkit::InstrumentOnLink;
using ombrix::sim::testkit::ScratchDir;

struct Bench {
  explicit Bench(const char* variable) : instrument(variable) {}
  InstrumentOnLink instrument;
  ombrix_handle* handle = nullptr;
  ~Bench() { ombrix_close(handle); }
};

void OpenAndLoad(Bench& bench) {
  ASSERT_TRUE(bench.instrument.Started()) << bench.instrument.Error();
  bench.handle = ombrix_open(bench.instrument.Link().c_str());
  ASSERT_NE(bench.handle, nullptr) << ombrix_error();
  const auto& image = ombrix::sim::BuiltinImage();
  ASSERT_EQ(ombrix_load_fpga(bench.handle, image.data(), image.size(), nullptr, nullptr), OMBRIX_OK)
      << ombrix_last_error(bench.handle);
}

TEST(HandleC, SetsGetsAndTellsWhyNot) {
  Bench bench("OMBRIX_COM2");
  OpenAndLoad(bench);
  ombrix_handle* h = bench.handle;

  const char* info = nullptr;
  ASSERT_EQ(ombrix_info(h, &info), OMBRIX_OK);
  EXPECT_EQ(std::string(info).rfind("Ombrix-5", 0), 0u);

  EXPECT_EQ(ombrix_set(h, "DELAYB", 1.5), OMBRIX_OK);
  EXPECT_EQ(ombrix_set_text(h, "sourceB", "ext1-rise"), OMBRIX_OK);
  EXPECT_EQ(bench.instrument.Sim().Register(7), 150u);
  double value = 0;
  ASSERT_EQ(ombrix_get(h, "sourceB", &value), OMBRIX_OK);
  EXPECT_STREQ(ombrix_format_value(ombrix_parameter_index("sourceB"), value), "ext1-rise");

  EXPECT_EQ(ombrix_set(h, "delayF", 1), OMBRIX_EINVAL);
  EXPECT_STREQ(ombrix_last_error(h), "No parameter named \"delayF\"");
  EXPECT_EQ(ombrix_set(h, "delayB", 2e7), OMBRIX_ERANGE);
  EXPECT_STREQ(ombrix_last_error(h), "delayB: 20000000 us is above 10000000 us");
  EXPECT_EQ(ombrix_set_text(h, "outputA", "sideways"), OMBRIX_EINVAL);
  EXPECT_STREQ(ombrix_last_error(h),
               "outputA: \"sideways\" is not one of pulse-high, pulse-low, level-high, level-low");
  EXPECT_EQ(bench.instrument.Sim().Register(7), 150u) << "nothing sent for a refused value";

  // A file that cannot be read is this handle's failure, told by its text.
  EXPECT_EQ(ombrix_apply_file(h, "/nonexistent/setup.ini"), OMBRIX_EFILE);
  EXPECT_NE(std::string(ombrix_last_error(h)).find("/nonexistent/setup.ini"), std::string::npos)
      << ombrix_last_error(h);
  EXPECT_EQ(ombrix_load_fpga_file(h, "/nonexistent/image.fpga", nullptr, nullptr), OMBRIX_EFILE);
  EXPECT_NE(std::string(ombrix_last_error(h)).find("/nonexistent/image.fpga"), std::string::npos)
      << ombrix_last_error(h);

  bench.instrument.Sim().SetFault(Fault::kNotReady, 1);
  EXPECT_EQ(ombrix_set(h, "period1", 5), OMBRIX_EDEVICE);
  EXPECT_STREQ(ombrix_last_error(h), "Tx data error: device not ready.");
}

TEST(HandleC, PortsTellTheirDevicesAndWhetherTheyOpen) {
  Bench bench("OMBRIX_COM4");
  ASSERT_TRUE(bench.instrument.Started());
  const std::string ports = ombrix_ports();
  EXPECT_EQ(ports.rfind("USB1\t", 0), 0u) << ports;
  EXPECT_NE(ports.find("COM4\t" + bench.instrument.Link() + "\t1\n"), std::string::npos) << ports;
}

TEST(HandleC, OpeningAnUnknownOrAbsentPortFails) {
  EXPECT_EQ(ombrix_open("COM9"), nullptr);
  EXPECT_NE(std::string(ombrix_error()).find("COM9"), std::string::npos) << ombrix_error();
  EXPECT_EQ(ombrix_open("/nonexistent/tty"), nullptr);
  EXPECT_STRNE(ombrix_error(), "");
  ombrix_close(nullptr);
}

TEST(HandleC, ProgressRisesToTheWholeImage) {
  Bench bench("OMBRIX_COM3");
  ASSERT_TRUE(bench.instrument.Started());
  bench.handle = ombrix_open(bench.instrument.Link().c_str());
  ASSERT_NE(bench.handle, nullptr) << ombrix_error();
  std::vector<double> seen;
  const auto& image = ombrix::sim::BuiltinImage();
  ASSERT_EQ(ombrix_load_fpga(
                bench.handle, image.data(), image.size(),
                [](double fraction, void* context) {
                  static_cast<std::vector<double>*>(context)->push_back(fraction);
                },
                &seen),
            OMBRIX_OK);
  ASSERT_EQ(seen.size(), (image.size() + 199) / 200);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

TEST(HandleC, SetupsTravelThroughFilesAndTheStore) {
  ScratchDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  ombrix_setup* setup = ombrix_setup_new();
  EXPECT_EQ(ombrix_setup_set(setup, "durationA", 0.001), OMBRIX_ERANGE);
  EXPECT_STREQ(ombrix_error(), "durationA: 0.001 us is below 0.01 us");
  ASSERT_EQ(ombrix_setup_set(setup, "durationA", 2.5), OMBRIX_OK);
  ASSERT_EQ(ombrix_store_save("night-run", setup), OMBRIX_OK) << ombrix_error();
  EXPECT_EQ(ombrix_store_save("../escape", setup), OMBRIX_EINVAL);
  EXPECT_STREQ(ombrix_store_names(), "night-run\n");

  ombrix_setup* back = ombrix_store_load("night-run");
  ASSERT_NE(back, nullptr) << ombrix_error();
  double value = 0;
  EXPECT_EQ(ombrix_setup_get(back, "durationa", &value), OMBRIX_OK);
  EXPECT_EQ(value, 2.5);

  const std::string file = dir.path() + "/beamline.ini";
  EXPECT_EQ(ombrix_setup_save(back, file.c_str()), OMBRIX_OK);
  ombrix_setup* loaded = ombrix_setup_load(file.c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(ombrix_setup_load((dir.path() + "/none.ini").c_str()), nullptr);
  EXPECT_NE(std::string(ombrix_error()).find("Cannot open file"), std::string::npos);

  EXPECT_EQ(ombrix_store_delete("night-run"), OMBRIX_OK);
  EXPECT_STREQ(ombrix_store_names(), "");
  EXPECT_EQ(ombrix_store_load("night-run"), nullptr);
  EXPECT_STREQ(ombrix_error(), "No setup named night-run");

  // A store that cannot be read is not an empty one.
  ::setenv("XDG_CONFIG_HOME", file.c_str(), 1);  // a file, not a folder
  EXPECT_EQ(ombrix_store_names(), nullptr);
  EXPECT_NE(std::string(ombrix_error()).find("Cannot read folder"), std::string::npos) << ombrix_error();
  ombrix_setup_free(setup);
  ombrix_setup_free(back);
  ombrix_setup_free(loaded);
  ::unsetenv("XDG_CONFIG_HOME");
}

// Two instruments, two threads, one process: every write lands on its own
// instrument and every read answers its own caller.
TEST(HandleC, TwoInstrumentsFromTwoThreads) {
  Bench first("OMBRIX_COM1");
  Bench second("OMBRIX_USB1");
  OpenAndLoad(first);
  OpenAndLoad(second);
  auto drive = [](ombrix_handle* h, double base) {
    for (int i = 0; i < 60; ++i) {
      const double delay = base + i;
      ASSERT_EQ(ombrix_set(h, "delayC", delay), OMBRIX_OK) << ombrix_last_error(h);
      double back = -1;
      ASSERT_EQ(ombrix_get(h, "delayC", &back), OMBRIX_OK) << ombrix_last_error(h);
      ASSERT_EQ(back, delay);
    }
  };
  std::thread a(drive, first.handle, 100.0);
  std::thread b(drive, second.handle, 5000.0);
  a.join();
  b.join();
  EXPECT_EQ(first.instrument.Sim().Register(10), 15900u);
  EXPECT_EQ(second.instrument.Sim().Register(10), 505900u);
}

// Two threads failing on one handle each read their own failure's text.
TEST(HandleC, EachThreadHearsWhyItsOwnCallFailed) {
  Bench bench("OMBRIX_COM3");
  OpenAndLoad(bench);
  auto fail = [h = bench.handle](const char* name, double value, int code, const char* text) {
    for (int i = 0; i < 20000; ++i) {
      ASSERT_EQ(ombrix_set(h, name, value), code);
      ASSERT_STREQ(ombrix_last_error(h), text) << "after " << i << " failures";
    }
  };
  std::thread range(fail, "delayB", 2e7, OMBRIX_ERANGE, "delayB: 20000000 us is above 10000000 us");
  std::thread unknown(fail, "delayF", 1, OMBRIX_EINVAL, "No parameter named \"delayF\"");
  range.join();
  unknown.join();
  const std::string last = ombrix_last_error(bench.handle);
  EXPECT_TRUE(last == "No parameter named \"delayF\"" || last == "delayB: 20000000 us is above 10000000 us")
      << "a thread that never failed hears the last failure of any: " << last;
}

}  // namespace
