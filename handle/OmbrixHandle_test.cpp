// libombrix through its C header, as another language would call it.
#include "ombrix_handle.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/Simulator.h"
#include "sim/TestInstrument.h"

namespace {

using ombrix::sim::Fault;
using ombrix::sim::testkit::InstrumentOnLink;
using ombrix::testing::ScratchFolder;

// Pairs a simulated instrument with at most one handle. The destructor body runs before the
// members are destroyed, so the handle closes while the instrument still runs. A test that never
// opens a handle closes null, which is allowed.
struct Bench {
  explicit Bench(const char* variable) : instrument(variable) {}
  InstrumentOnLink instrument;
  ombrix_handle* handle = nullptr;
  ~Bench() { ombrix_close(handle); }
};

// An ASSERT here returns only from this helper, not from the test. The image loads with no
// progress callback.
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
  // rfind at position 0 tests only the prefix.
  EXPECT_EQ(std::string(info).rfind("Ombrix-5", 0), 0u);

  // Names are found regardless of case: "DELAYB" here and "durationa" later. 1.5 lands in register
  // 7 as 150, and the sourceB write leaves that register alone.
  EXPECT_EQ(ombrix_set(h, "DELAYB", 1.5), OMBRIX_OK);
  EXPECT_EQ(ombrix_set_text(h, "sourceB", "ext1-rise"), OMBRIX_OK);
  EXPECT_EQ(bench.instrument.Sim().Register(7), 150u);
  double value = 0;
  ASSERT_EQ(ombrix_get(h, "sourceB", &value), OMBRIX_OK);
  EXPECT_STREQ(ombrix_format_value(ombrix_parameter_index("sourceB"), value), "ext1-rise");

  // Each refusal becomes the handle's failure. For example, 2e7 is above the 10000000 us limit, so
  // the result is ERANGE.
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

  // The instrument's refusals by their cause, each with the library's text.
  struct Refusal {
    Fault fault;
    int code;
    const char* text;
  } refusals[] = {
      {Fault::kNotReady, OMBRIX_ENOTREADY, "Tx data error: device not ready."},
      {Fault::kBusy, OMBRIX_EBUSY, "Tx data error: device busy."},
      {Fault::kSilent, OMBRIX_ENOREPLY, "IO error: device not responding"},
  };
  for (const Refusal& r : refusals) {
    // The fault is armed for one request, as the plain set after the loop shows when it succeeds.
    bench.instrument.Sim().SetFault(r.fault, 1);
    EXPECT_EQ(ombrix_set(h, "period1", 5), r.code);
    EXPECT_STREQ(ombrix_last_error(h), r.text);
  }
  EXPECT_EQ(ombrix_set(h, "period1", 5), OMBRIX_OK);
}

TEST(HandleC, EveryCodeHasItsText) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {OMBRIX_OK, "success"},
      {OMBRIX_EDEVICE, "the instrument refused the request"},
      {OMBRIX_ENOTREADY, "the instrument is not ready (no FPGA image)"},
      {OMBRIX_EBUSY, "the instrument is busy"},
      {OMBRIX_ENOREPLY, "the instrument does not answer"},
      {OMBRIX_EPORTBUSY, "the port is in use by another program"},
      {OMBRIX_ENODEV, "no such device"},
      {OMBRIX_ENOTSERIAL, "not a serial device"},
      {-11, "unknown error"},
      {1, "unknown error"},
  };
  // Codes outside the set are checked as well.
  for (const Case& c : cases) EXPECT_STREQ(ombrix_strerror(c.code), c.text) << c.code;
}

TEST(HandleC, PortsTellTheirDevicesAndWhetherTheyOpen) {
  Bench bench("OMBRIX_COM4");
  ASSERT_TRUE(bench.instrument.Started());
  const std::string ports = ombrix_ports();
  // USB1 comes first. The bench's own port shows as COM4 with its link and 1, meaning it opens.
  EXPECT_EQ(ports.rfind("USB1\t", 0), 0u) << ports;
  EXPECT_NE(ports.find("COM4\t" + bench.instrument.Link() + "\t1\n"), std::string::npos) << ports;
}

// Why a port does not open, by code: a port another handle holds, a
// missing device, a file, an unknown name.
TEST(HandleC, OpeningTellsWhyAPortDoesNotOpen) {
  Bench bench("OMBRIX_COM4");
  // The bench keeps its port open, so the first two cases meet a port already in use, once by link
  // and once by name.
  OpenAndLoad(bench);
  ScratchFolder dir;
  const std::string file = dir.path() + "/setup.ini";
  // The file exists and is regular, so it is refused as not serial rather than as missing.
  std::ofstream(file) << "[ChannelA]\nDelay=1\n";
  struct Case {
    std::string port;
    int code;
    std::string text;  // a part of ombrix_error()
  } cases[] = {
      {bench.instrument.Link(), OMBRIX_EPORTBUSY,
       "is in use by another program: pid " + std::to_string(getpid())},
      {"COM4", OMBRIX_EPORTBUSY, "COM4 (" + bench.instrument.Link() + ") is in use by another program"},
      {"/nonexistent/tty", OMBRIX_ENODEV, "/nonexistent/tty: no such device"},
      {file, OMBRIX_ENOTSERIAL, file + " is not a serial device"},
      {"COM9", OMBRIX_EINVAL, "Unknown port \"COM9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ombrix_open(c.port.c_str()), nullptr) << c.port;
    EXPECT_EQ(ombrix_error_code(), c.code) << c.port;
    EXPECT_NE(std::string(ombrix_error()).find(c.text), std::string::npos) << ombrix_error();
  }
  ombrix_close(nullptr);
}

// The setup in force: a fresh handle reads what another left in the
// registers, and its own writes come back as whole ticks.
TEST(HandleC, ReadSetupTellsTheInstrumentAsItIs) {
  Bench bench("OMBRIX_COM2");
  OpenAndLoad(bench);
  // One handle writes these values; the next handle knows none of them and must read them back
  // from the registers.
  ASSERT_EQ(ombrix_set_text(bench.handle, "outputC", "pulse-low"), OMBRIX_OK);
  ASSERT_EQ(ombrix_set_text(bench.handle, "sourceC", "ext1-rise"), OMBRIX_OK);
  ASSERT_EQ(ombrix_set(bench.handle, "delayC", 1.234), OMBRIX_OK);
  ASSERT_EQ(ombrix_set(bench.handle, "enable1", 1), OMBRIX_OK);
  ombrix_close(bench.handle);
  bench.handle = ombrix_open(bench.instrument.Link().c_str());
  ASSERT_NE(bench.handle, nullptr) << ombrix_error();
  ombrix::sim::Simulator& sim = bench.instrument.Sim();
  // The log is cleared so that only the new handle's reads are counted.
  sim.ClearLog();

  ombrix_setup* held = nullptr;
  ASSERT_EQ(ombrix_read_setup(bench.handle, &held), OMBRIX_OK) << ombrix_last_error(bench.handle);
  EXPECT_EQ(sim.Log().size(), 20u) << "every register read once";
  // durationB is read first as 1, from the safe setup. Its 0.015 is held as a whole tick and comes
  // back as 0.01.
  ASSERT_EQ(ombrix_set(bench.handle, "durationB", 0.015), OMBRIX_OK);  // 0.015 is held as one tick
  ombrix_setup* after = nullptr;
  ASSERT_EQ(ombrix_read_setup(bench.handle, &after), OMBRIX_OK);
  // The 21st entry is the durationB write itself.
  EXPECT_EQ(sim.Log().size(), 21u) << "nothing read again";
  struct Case {
    const char* name;
    double first, after;
  } cases[] = {
      {"delayC", 1.23, 1.23}, {"sourceC", 3, 3}, {"outputC", 1, 1}, {"enable1", 1, 1},
      {"enable2", 0, 0},      {"sourceA", 0, 0}, {"outputA", 3, 3},  // code 0 read back without a hint
      {"durationB", 1, 0.01},                                        // the safe setup sent after the image
      {"period1", 10, 10},
  };
  for (const Case& c : cases) {
    // The -1 start makes a get that writes nothing fail the check.
    double value = -1;
    ASSERT_EQ(ombrix_setup_get(held, c.name, &value), OMBRIX_OK);
    EXPECT_EQ(value, c.first) << c.name;
    ASSERT_EQ(ombrix_setup_get(after, c.name, &value), OMBRIX_OK);
    EXPECT_EQ(value, c.after) << c.name;
  }
  ombrix_setup_free(held);
  ombrix_setup_free(after);

  // After Reset no image remains, so the reopened handle answers ENOTREADY and leaves `none` null.
  sim.Reset();  // no image: nothing to read
  ombrix_close(bench.handle);
  bench.handle = ombrix_open(bench.instrument.Link().c_str());
  ombrix_setup* none = nullptr;
  EXPECT_EQ(ombrix_read_setup(bench.handle, &none), OMBRIX_ENOTREADY);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ombrix_read_setup(nullptr, &none), OMBRIX_EINVAL);
}

// A setup file sends what it names and nothing else; a file the strict
// reader refuses sends nothing; a lone source the register cannot keep is
// refused with the rule's words.
TEST(HandleC, ApplyFileSendsOnlyWhatTheFileNames) {
  Bench bench("OMBRIX_COM3");
  OpenAndLoad(bench);
  ombrix::sim::Simulator& sim = bench.instrument.Sim();
  // The handle closes so that the next one must learn channel B's mode register by reading it.
  ASSERT_EQ(ombrix_set_text(bench.handle, "outputB", "level-high"), OMBRIX_OK);
  ASSERT_EQ(ombrix_set(bench.handle, "enable2", 1), OMBRIX_OK);
  ombrix_close(bench.handle);
  bench.handle = ombrix_open(bench.instrument.Link().c_str());  // knows no register
  ASSERT_NE(bench.handle, nullptr);
  ScratchFolder dir;
  auto file = [&dir](const char* name, const char* text) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  struct Refused {
    std::string path;
    int code;
    const char* text;
  } refused[] = {
      {file("typo.ini", "[ChannelA]\nDelay=2\nDealy=3\n"), OMBRIX_EFILE, "typo.ini:3: "},
      {file("far.ini", "[ChannelA]\nDelay=2\n[ChannelB]\nDelay=20000000\n"), OMBRIX_EFILE, "far.ini:4: "},
      {file("empty.ini", "; nothing\n"), OMBRIX_EFILE, "empty.ini"},
      {file("lone.ini", "[ChannelA]\nDelay=2\n[ChannelB]\nMode=1\n"), OMBRIX_EINVAL,
       "sourceB: the instrument cannot tell channel B's output form: its mode register holds no source, "
       "which "
       "reads the same for level-high and for pulse-low with source off; name outputB too (e.g. "
       "sourceB=gen1 outputB=pulse-low)"},
      {dir.path() + "/none.ini", OMBRIX_EFILE, "Cannot open file"},
  };
  // The log is cleared so that the check below covers only the refused files. Reads may appear,
  // but no writes.
  sim.ClearLog();
  for (const Refused& r : refused) {
    EXPECT_EQ(ombrix_apply_file(bench.handle, r.path.c_str()), r.code) << r.path;
    EXPECT_NE(std::string(ombrix_last_error(bench.handle)).find(r.text), std::string::npos)
        << ombrix_last_error(bench.handle);
  }
  for (const auto& request : sim.Log())
    EXPECT_NE(request.command, ombrix::device::kTxData) << "nothing written";

  const std::string good = file("good.ini",
                                "[ChannelA]\nDelay=2.5\n[ChannelB]\nMode=1\nPolarity=1\n"
                                "[Auto]\nEnable1=1\n");
  sim.ClearLog();
  ASSERT_EQ(ombrix_apply_file(bench.handle, good.c_str()), OMBRIX_OK) << ombrix_last_error(bench.handle);
  std::vector<int> written;
  for (const auto& request : sim.Log())
    if (request.command == ombrix::device::kTxData) written.push_back(request.data.at(0));
  // Mode and Polarity meet in one write, and Delay=2.5 lands in register 4 as 250. The enable mask
  // keeps generator 2, which the file never names.
  EXPECT_EQ(written, (std::vector<int>{4, 9, 19})) << "delayA, channel B's mode, the enable mask";
  EXPECT_EQ(sim.Register(4), 250u);
  EXPECT_EQ(sim.Register(9), 9u) << "gen1, pulse-low";
  EXPECT_EQ(sim.Register(19), 3u) << "generator 2 kept on";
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
  // There is one report per 200 bytes, rounded up. For example, 450 bytes gives (450+199)/200 = 3
  // reports.
  ASSERT_EQ(seen.size(), (image.size() + 199) / 200);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

TEST(HandleC, SetupsTravelThroughFilesAndTheStore) {
  ScratchFolder dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // The store sits under XDG_CONFIG_HOME, set just above to the scratch folder, so the user's own
  // store is left alone.
  ombrix_setup* setup = ombrix_setup_new();
  // The refused value leaves the setup as it was; the next set is the one that counts.
  EXPECT_EQ(ombrix_setup_set(setup, "durationA", 0.001), OMBRIX_ERANGE);
  EXPECT_STREQ(ombrix_error(), "durationA: 0.001 us is below 0.01 us");
  ASSERT_EQ(ombrix_setup_set(setup, "durationA", 2.5), OMBRIX_OK);
  ASSERT_EQ(ombrix_store_save("night-run", setup), OMBRIX_OK) << ombrix_error();
  // A name that would climb out of the store's folder is refused.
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
  // A missing file gives null, and the reason goes to the thread's error.
  EXPECT_EQ(ombrix_setup_load((dir.path() + "/none.ini").c_str()), nullptr);
  EXPECT_NE(std::string(ombrix_error()).find("Cannot open file"), std::string::npos);

  EXPECT_EQ(ombrix_store_delete("night-run"), OMBRIX_OK);
  EXPECT_STREQ(ombrix_store_names(), "");
  EXPECT_EQ(ombrix_store_load("night-run"), nullptr);
  EXPECT_STREQ(ombrix_error(), "No setup named night-run");

  // A store that cannot be read is not an empty one.
  ::setenv("XDG_CONFIG_HOME", file.c_str(), 1);  // a file, not a folder
  // The store folder now names a file, so listing fails and returns null instead of "".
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
  // Each thread writes and reads back 60 delays on its own handle. An ASSERT ends only the lambda.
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
  // The last writes are base+59, that is 159 and 5059. Each register holds a hundred times its own
  // thread's value, 15900 and 505900, so no write crossed over.
  EXPECT_EQ(first.instrument.Sim().Register(10), 15900u);
  EXPECT_EQ(second.instrument.Sim().Register(10), 505900u);
}

// Two threads failing on one handle each read their own failure's text.
TEST(HandleC, EachThreadHearsWhyItsOwnCallFailed) {
  Bench bench("OMBRIX_COM3");
  OpenAndLoad(bench);
  // Both threads fail 20000 times on the same handle. Each must hear its own text every time.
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
  // The main thread never failed on this handle, so it may hear either thread's last failure.
  const std::string last = ombrix_last_error(bench.handle);
  EXPECT_TRUE(last == "No parameter named \"delayF\"" || last == "delayB: 20000000 us is above 10000000 us")
      << "a thread that never failed hears the last failure of any: " << last;
}

}  // namespace
