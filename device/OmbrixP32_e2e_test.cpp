// The exported functions of libOmbrixP32.so against the simulated instrument,
// reached once through a serial port name and once through a USB index.
//
// The library holds one global port state: every test closes the port again.
#include "ombrix.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "sim/Simulator.h"
#include "sim/TestInstrument.h"

namespace {

using ombrix::sim::Fault;
using ombrix::sim::Simulator;
using ombrix::sim::testkit::InstrumentOnLink;

// Suite parameter: the environment variable name InstrumentOnLink starts on, and the port number
// the library is opened with. The instantiation pairs "OMBRIX_COM1" with port 5 and "OMBRIX_USB1"
// with port 1.
struct Route {
  const char* variable;  // what points the link at the simulator
  int32_t port;
};

// Lets gtest print a Route in failure messages by its variable name instead of as raw bytes.
void PrintTo(const Route& route, std::ostream* out) { *out << route.variable; }

// Builds the std::string only from a non-null pointer, so a null last error prints as "(null)"
// instead of constructing a string from null.
std::string LastError() {
  const char* text = nullptr;
  Ombrix_GetLastError(&text);
  return text != nullptr ? text : "(null)";
}

class DeviceEndToEnd : public ::testing::TestWithParam<Route> {
 protected:
  // Starts a fresh simulated instrument for every test; when it fails to start, the fatal ASSERT
  // in SetUp makes gtest skip the test body.
  void SetUp() override {
    instrument_ = std::make_unique<InstrumentOnLink>(GetParam().variable);
    ASSERT_TRUE(instrument_->Started()) << instrument_->Error();
    // Borrowed from instrument_ and valid only until TearDown resets it.
    sim_ = &instrument_->Sim();
  }

  // Closes the library's global port before destroying the instrument, so the next test starts
  // with no port selected even after a failed assertion.
  void TearDown() override {
    Ombrix_ClosePort();
    instrument_.reset();
  }

  int32_t Port() const { return GetParam().port; }

  // Brings the instrument to the state where registers work: select, open, upload the built-in
  // image, and confirm that the simulator saw it loaded. Its ASSERTs return only from this helper,
  // so the calling test goes on after a failure here.
  void OpenAndLoad() {
    ASSERT_TRUE(Ombrix_AccessPort(Port()));
    ASSERT_TRUE(Ombrix_OpenPort(Port()));
    const auto& image = ombrix::sim::BuiltinImage();
    ASSERT_TRUE(Ombrix_ConfigFPGA(image.data(), static_cast<int32_t>(image.size()))) << LastError();
    ASSERT_TRUE(sim_->FpgaLoaded());
  }

  std::unique_ptr<InstrumentOnLink> instrument_;
  Simulator* sim_ = nullptr;
};

// Info must work before any upload. Register writes are refused with the not-ready cause until
// ConfigFPGA succeeds, and info reads the same afterwards.
TEST_P(DeviceEndToEnd, InfoTextAndUploadOfTheBuiltinImage) {
  ASSERT_TRUE(Ombrix_OpenPort(Port()));
  const char* info = nullptr;
  ASSERT_TRUE(Ombrix_GetInfo(&info)) << LastError();
  EXPECT_EQ(std::strncmp(info, "Ombrix-5", 8), 0) << info;

  // Registers mean nothing before the FPGA is loaded: the instrument refuses.
  EXPECT_FALSE(Ombrix_TxDat(19, 1));
  // The Tx data prefix (request 6) joined with cause 3 from the Protocol tables.
  EXPECT_EQ(LastError(), "Tx data error: device not ready.");

  const auto& image = ombrix::sim::BuiltinImage();
  EXPECT_TRUE(Ombrix_ConfigFPGA(image.data(), static_cast<int32_t>(image.size()))) << LastError();
  EXPECT_TRUE(sim_->FpgaLoaded());
  ASSERT_TRUE(Ombrix_GetInfo(&info)) << LastError();
  EXPECT_EQ(std::strncmp(info, "Ombrix-5", 8), 0) << info;
}

// Each case writes through one exported setter, then checks both the raw register in the simulator
// and the value RxDat reads back. Worked: SetDelay(1, 1.5) puts 150 ticks in register 4 (3*1+1).
// SetPulse(1, 1.5) puts 149 in register 5, because durations count from 0. SetPeriod(1, 0.125)
// puts 12, since 12.5 - 1 + 0.5 truncates to 12.
TEST_P(DeviceEndToEnd, EveryRegisterKindWrittenAndReadBack) {
  OpenAndLoad();
  struct Case {
    std::function<bool()> write;
    int32_t reg;
    uint32_t value;
  };
  const Case cases[] = {
      {[] { return Ombrix_SetPeriod(1, 0.125); }, 0, 12},
      {[] { return Ombrix_SetPeriod(2, 10000000); }, 1, 999999999},
      {[] { return Ombrix_SetDead(1, 2.5); }, 2, 250},
      {[] { return Ombrix_SetDead(2, 0.01); }, 3, 1},
      {[] { return Ombrix_SetDelay(1, 1.5); }, 4, 150},
      {[] { return Ombrix_SetPulse(1, 1.5); }, 5, 149},
      {[] { return Ombrix_SetMode(1, 9); }, 6, 9},
      {[] { return Ombrix_SetDelay(5, 10000000); }, 16, 1000000000},
      {[] { return Ombrix_SetPulse(5, 0.01); }, 17, 0},
      {[] { return Ombrix_SetMode(5, 15); }, 18, 15},
      {[] { return Ombrix_Enable(0xF); }, 19, 0xF},
      {[] { return Ombrix_TxDat(12, -2); }, 12, 0xFFFFFFFE},
  };
  // Compared as uint32_t, so a negative write such as TxDat(12, -2) matches 0xFFFFFFFE.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "register " << c.reg);
    ASSERT_TRUE(c.write()) << LastError();
    EXPECT_EQ(sim_->Register(c.reg), c.value);
    int32_t value = 0;
    ASSERT_TRUE(Ombrix_RxDat(c.reg, &value)) << LastError();
    EXPECT_EQ(static_cast<uint32_t>(value), c.value);
  }
  // A refused check sends nothing.
  EXPECT_FALSE(Ombrix_SetDelay(6, 1));
  // Channel 6 lies outside channels 1 to 5: the Set delay prefix (op 10) with cause 4.
  EXPECT_EQ(LastError(), "Set delay error: invalid parameters.");
}

// After Unplug, both the failing write and the following GetInfo report the IO not-responding
// text. After Plug, GetInfo succeeds, and channel 2's delay of 5 us arrives as 500 ticks in
// register 7 (3*2+1).
TEST_P(DeviceEndToEnd, LostInstrumentIsReconnectedByTheNextRequest) {
  OpenAndLoad();
  ASSERT_TRUE(Ombrix_SetDelay(2, 3));

  sim_->Unplug();
  EXPECT_FALSE(Ombrix_SetDelay(2, 4));
  EXPECT_EQ(LastError(), "IO error: device not responding");
  const char* info = nullptr;
  EXPECT_FALSE(Ombrix_GetInfo(&info));  // still gone: the reconnection fails
  EXPECT_EQ(LastError(), "IO error: device not responding");

  sim_->Plug();
  ASSERT_TRUE(Ombrix_GetInfo(&info)) << LastError();
  EXPECT_EQ(std::strncmp(info, "Ombrix-5", 8), 0) << info;
  EXPECT_TRUE(Ombrix_SetDelay(2, 5)) << LastError();
  EXPECT_EQ(sim_->Register(7), 500u);
}

TEST_P(DeviceEndToEnd, LongestReplyToInfoStaysTerminated) {
  ASSERT_TRUE(Ombrix_OpenPort(Port()));
  // A deliberately refused call (mode 16 is above the highest mode code, 15) leaves a known error
  // text to compare with later.
  EXPECT_FALSE(Ombrix_SetMode(1, 16));
  const std::string before = LastError();

  // Forces an overlong info reply. The text must come back as exactly 255 characters plus its
  // terminator, and the error text must be unchanged, which shows the reply did not spill into it.
  // The second GetInfo checks that the next reply is normal again.
  sim_->SetFault(Fault::kLong, 1);
  const char* info = nullptr;
  ASSERT_TRUE(Ombrix_GetInfo(&info)) << LastError();
  // The simulator pads the true text with letters up to 255 bytes.
  EXPECT_EQ(std::strlen(info), 255u);
  EXPECT_EQ(std::strncmp(info, "Ombrix-5", 8), 0) << info;
  EXPECT_EQ(LastError(), before) << "the reply ran into the error text";

  ASSERT_TRUE(Ombrix_GetInfo(&info)) << LastError();
  EXPECT_EQ(std::strncmp(info, "Ombrix-5", 8), 0) << info;
}

// A silent instrument yields the not-responding text. Closing twice must not fail, and once the
// port is closed no port is selected, so Enable fails.
TEST_P(DeviceEndToEnd, SilentInstrumentFailsAndClosingIsHarmless) {
  ASSERT_TRUE(Ombrix_OpenPort(Port()));
  sim_->SetFault(Fault::kSilent, 1);
  EXPECT_FALSE(Ombrix_Enable(1));
  EXPECT_EQ(LastError(), "IO error: device not responding");
  Ombrix_ClosePort();
  Ombrix_ClosePort();
  EXPECT_FALSE(Ombrix_Enable(1));  // nothing selected
}

// Ports 1..4 reach USB device indexes 0..3 (named by OMBRIX_USB1..4), ports
// 5..8 the serial ports "COM1".."COM4" (OMBRIX_COM1..4): each port number
// finds the instrument only through its own name.
TEST(DevicePorts, EachPortNumberReachesTheDeviceOfItsOwnName) {
  // The instrument starts on a variable that no port name uses, so each loop pass points exactly
  // one port's variable at it.
  InstrumentOnLink instrument("OMBRIX_PORT_UNDER_TEST");
  ASSERT_TRUE(instrument.Started()) << instrument.Error();
  for (int32_t port = 1; port <= 8; ++port) {
    const char* name = nullptr;
    // The variable is OMBRIX_ plus the port name: port 5 gives "COM1", hence "OMBRIX_COM1".
    Ombrix_GetPortName(port, &name);
    const std::string variable = std::string("OMBRIX_") + name;
    SCOPED_TRACE(variable);
    ASSERT_EQ(setenv(variable.c_str(), instrument.Link().c_str(), 1), 0);
    EXPECT_TRUE(Ombrix_AccessPort(port));
    ASSERT_TRUE(Ombrix_OpenPort(port));
    const char* info = nullptr;
    EXPECT_TRUE(Ombrix_GetInfo(&info)) << LastError();
    Ombrix_ClosePort();
    // Removing the variable keeps later passes from reaching the instrument through this name.
    unsetenv(variable.c_str());
  }
  // The log must hold exactly 8 entries, one for each of the 8 passes.
  EXPECT_EQ(instrument.Sim().Log().size(), 8u);
}

// Runs every DeviceEndToEnd test once per route; the name generator gives the instantiations the
// suffixes "COM1" and "USB1".
INSTANTIATE_TEST_SUITE_P(Routes, DeviceEndToEnd,
                         ::testing::Values(Route{"OMBRIX_COM1", 5}, Route{"OMBRIX_USB1", 1}),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           return std::string(info.param.port == 5 ? "COM1" : "USB1");
                         });

}  // namespace
