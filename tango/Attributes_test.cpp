// The attribute table, the state a status shows as, and where each device
// keeps its setup.
#include "tango/Attributes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "service/StateFile.h"
#include "tango/Core.h"

namespace ombrix::tango {
namespace {

using handle::Result;
using service::State;

// Checks that there is one row per parameter with no two names alike, then samples one parameter
// of each of the eight roles and compares every text field, the type and the unit.
TEST(AttributeRows, NameEveryParameterOnceWithItsUnitAndLabel) {
  const auto& rows = AttributeRows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(model::kParameterCount));
  std::set<std::string> names;
  for (const AttributeRow& row : rows) names.insert(row.name);
  // The set drops repeated names, so equal sizes mean each name is used once; a clash between a
  // digit unit and a letter unit would show here.
  EXPECT_EQ(names.size(), rows.size());

  struct Case {
    const char* parameter;
    const char* name;
    const char* label;
    const char* description;
    AttrType type;
    const char* unit;
  };
  // Each description is the role's box, a space, the unit, ": " and its text, so "Auto Generator"
  // and unit 1 give "Auto Generator 1: ...".
  const Case cases[] = {
      {"period1", "Period1", "Period 1", "Auto Generator 1: the time from one of its triggers to the next",
       AttrType::kDouble, "s"},
      {"enable2", "Enable2", "Enable 2", "Auto Generator 2: runs, triggering the channels synced to it",
       AttrType::kBoolean, ""},
      {"dead2", "Dtime2", "Dtime 2",
       "External Sync. 2: dead time: edges that come this soon after a trigger are ignored",
       AttrType::kDouble, "s"},
      {"external1", "External1", "Enable Sync. 1",
       "External Sync. 1: is used: its edges trigger the channels synced to it", AttrType::kBoolean, ""},
      {"delayA", "DelayA", "Delay A", "Channel A: the time from its trigger to the start of its pulse",
       AttrType::kDouble, "s"},
      {"durationE", "DurationE", "Duration E", "Channel E: how long its pulse lasts", AttrType::kDouble, "s"},
      {"outputB", "OutputB", "Out B", "Channel B: its output: a pulse, high or low, or a steady level",
       AttrType::kEnum, ""},
      {"sourceC", "SourceC", "Sync. C",
       "Channel C: what triggers it: an auto generator, an external edge, or nothing", AttrType::kEnum, ""},
  };
  for (const Case& c : cases) {
    // FindParameter takes the model's lower-case key; rows are built in table order, so the index
    // it returns is also the row's position in the vector.
    const std::optional<int> index = model::FindParameter(c.parameter);
    ASSERT_TRUE(index) << c.parameter;
    const AttributeRow& row = rows[static_cast<std::size_t>(*index)];
    EXPECT_EQ(row.index, *index);
    EXPECT_EQ(row.name, c.name);
    EXPECT_EQ(row.label, c.label);
    EXPECT_EQ(row.description, c.description);
    EXPECT_EQ(row.type, c.type) << c.name;
    EXPECT_EQ(row.unit, c.unit) << c.name;
  }
}

// Times travel in seconds and land on the model's microseconds exactly,
// limits included: a hair below a limit would be refused.
TEST(AttributeRows, TimesInSecondsLandOnTheModelsMicroseconds) {
  const AttributeRow& period = AttributeRows()[static_cast<std::size_t>(*model::FindParameter("period1"))];
  const AttributeRow& delay = AttributeRows()[static_cast<std::size_t>(*model::FindParameter("delayA"))];
  const AttributeRow& source = AttributeRows()[static_cast<std::size_t>(*model::FindParameter("sourceA"))];
  // The limit texts are the model's microsecond limits divided by 1e6; read back with stod they
  // must equal the seconds exactly, here 0.02 µs giving 2e-8 and 1e7 µs giving 10.
  EXPECT_EQ(std::stod(period.min), 2e-8);
  EXPECT_EQ(std::stod(period.max), 10.0);
  struct Case {
    const AttributeRow& row;
    double attribute;
    double model;
  };
  // Each case pairs seconds with microseconds: 1.3e-7 s times 1e12 rounds to 130000, divided by
  // 1e6 gives exactly 0.13; 1e-12 s is one picosecond, the finest step kept; the source row has no
  // unit, so 3 passes unchanged both ways.
  const Case cases[] = {
      {period, 2e-8, 0.02},  {period, 10.0, 1e7}, {delay, 2.5e-6, 2.5},
      {delay, 1.3e-7, 0.13}, {delay, 0.0, 0.0},   {delay, 1e-12, 1e-6},
      {delay, 3e-9, 0.003},  {source, 3, 3},      {delay, 9.99999999e-1, 999999.999},
  };
  for (const Case& c : cases) {
    // FromAttribute must land on the model's double exactly, since the model checks limits against
    // it; ToAttribute only divides by 1e6, so it is compared within a few units in the last place.
    EXPECT_EQ(FromAttribute(c.row, c.attribute), c.model) << c.row.name << " " << c.attribute;
    EXPECT_DOUBLE_EQ(ToAttribute(c.row, c.model), c.attribute) << c.row.name << " " << c.model;
  }
  // A NaN goes through the multiplication, std::round and the division unchanged, so it comes out
  // as NaN rather than as a number.
  EXPECT_TRUE(std::isnan(FromAttribute(delay, std::nan(""))));
}

// Marks the status as polled so that Present gets past its "Looking for" branch; an absent
// instrument gets an empty info, matching the empty info Present returns for it.
service::Status StatusOf(State state, const char* message = "", Result cause = Result::kOk) {
  service::Status status;
  status.state = state;
  status.info = state == State::kAbsent ? "" : "Ombrix-5 v2";
  status.message = message;
  status.cause = cause;
  status.polled = true;
  return status;
}

TEST(Present, TellsTheStateAndItsCause) {
  struct Case {
    const char* what;
    Situation situation;
    DeviceState state;
    const char* status;
  };
  // notPolled keeps the default status, which is not polled, so it shows INIT; noPort's cause
  // kInvalid has no port words, so its problem text shows bare.
  Situation notPolled;
  notPolled.port = "COM1";
  Situation noPort;
  noPort.problem = "No port is configured: set the device property Port";
  noPort.problemCause = Result::kInvalid;
  Situation portBusy;
  portBusy.port = "COM1";
  portBusy.problem = "COM1 (/dev/ttyS0) is in use by another program: pid 12 (ombrixd)";
  portBusy.problemCause = Result::kPortBusy;
  // Aggregate order is port, problem, problemCause, status, loadAsked.
  Situation notSerial{"/etc/passwd", "/etc/passwd is not a serial device", Result::kNotSerial, {}, false};
  // The status is online but a load was asked for: Present checks loadAsked only after the switch
  // reaches kOnline, so this shows INIT with the loading text.
  Situation askedOnline{"COM1", "", Result::kOk, StatusOf(State::kOnline), true};

  const Case cases[] = {
      {"before the first poll", notPolled, DeviceState::kInit, "Looking for the instrument on COM1"},
      {"no port", noPort, DeviceState::kFault, "No port is configured: set the device property Port"},
      {"port busy", portBusy, DeviceState::kFault,
       "The port COM1 cannot be used (port busy): COM1 (/dev/ttyS0) is in use by another program: pid 12 "
       "(ombrixd)"},
      {"not serial", notSerial, DeviceState::kFault,
       "The port /etc/passwd cannot be used (not a serial device): /etc/passwd is not a serial device"},
      {"absent",
       {"COM1", "", Result::kOk,
        StatusOf(State::kAbsent, "IO error: device not responding", Result::kNoReply)},
       DeviceState::kFault,
       "The instrument on COM1 is not recognised: IO error: device not responding"},
      {"device gone",
       {"USB1", "", Result::kOk, StatusOf(State::kAbsent, "/dev/ttyUSB0: no such device", Result::kNoDevice)},
       DeviceState::kFault,
       "The instrument on USB1 is not recognised (no such device): /dev/ttyUSB0: no such device"},
      {"image missing",
       {"COM1", "", Result::kOk, StatusOf(State::kUnusable, "Cannot open file /x.fpga", Result::kFile)},
       DeviceState::kFault,
       "The instrument on COM1 has no FPGA image (file missing): Cannot open file /x.fpga"},
      {"image refused",
       {"COM1", "", Result::kOk, StatusOf(State::kUnusable, "FPGA configuration error! x", Result::kDevice)},
       DeviceState::kFault,
       "The instrument on COM1 has no FPGA image (upload refused): FPGA configuration error! x"},
      {"loading",
       {"COM1", "", Result::kOk, StatusOf(State::kLoading), false},
       DeviceState::kInit,
       "Loading the FPGA image and sending the setup"},
      {"load asked", askedOnline, DeviceState::kInit, "Loading the FPGA image and sending the setup"},
      {"online",
       {"COM1", "", Result::kOk, StatusOf(State::kOnline), false},
       DeviceState::kOn,
       "Recognised on COM1: Ombrix-5 v2"},
      {"online, a send refused",
       {"COM1", "", Result::kOk, StatusOf(State::kOnline, "Tx data error: device busy.", Result::kBusy)},
       DeviceState::kOn,
       "Recognised on COM1: Ombrix-5 v2\nTx data error: device busy."},
  };
  for (const Case& c : cases) {
    const Presentation shown = Present(c.situation);
    EXPECT_EQ(shown.state, c.state) << c.what;
    EXPECT_EQ(shown.status, c.status) << c.what;
    // The info expected is the situation's own status info: empty when there is a problem or the
    // instrument is absent, and the instrument's text otherwise.
    EXPECT_EQ(shown.info, c.situation.status.info) << c.what;
  }
}

// Value causes map to the invalid-value reason, the file cause to the file reason, and the loop
// covers every instrument and port cause, which all map to the device reason.
TEST(ReasonOf, FollowsTheCause) {
  EXPECT_STREQ(ReasonOf(Result::kRange), kInvalidValue);
  EXPECT_STREQ(ReasonOf(Result::kInvalid), kInvalidValue);
  EXPECT_STREQ(ReasonOf(Result::kFile), kFileError);
  for (Result device : {Result::kDevice, Result::kNotReady, Result::kBusy, Result::kNoReply,
                        Result::kPortBusy, Result::kNoDevice, Result::kNotSerial})
    EXPECT_STREQ(ReasonOf(device), kDeviceError) << handle::ResultText(device);
}

// Servers that kept their setup before keep finding it: the same file for
// the same device name.
TEST(StateName, KeepsTheFileEachDeviceHad) {
  // StateName lower-cases ASCII letters and turns '/' into '_'; StatePath then picks the folder
  // and turns the other characters shown (space, ':', '*', each byte of a two-byte letter) into
  // '_'.
  struct Case {
    const char* xdg;
    const char* home;
    const char* device;
    const char* path;
  };
  // The folder is XDG_STATE_HOME when it is absolute, else HOME/.local/state; with neither set the
  // path is empty.
  const Case cases[] = {
      {"/var/state", "/home/u", "lab/ombrix/1", "/var/state/Ombrix/tango/lab_ombrix_1.ini"},
      {nullptr, "/home/u", "Lab/Ombrix/1", "/home/u/.local/state/Ombrix/tango/lab_ombrix_1.ini"},
      {"relative", "/home/u", "a/b/c", "/home/u/.local/state/Ombrix/tango/a_b_c.ini"},
      {nullptr, nullptr, "a/b/c", ""},
      {"/s", nullptr, "x y/b:1/c*", "/s/Ombrix/tango/x_y_b_1_c_.ini"},
      {"/s", nullptr, "..", "/s/Ombrix/tango/_...ini"},
      {"/s", nullptr, "A/\xc3\xa9/1", "/s/Ombrix/tango/a____1.ini"},
  };
  // A null value unsets the variable, so a case can test the fallback taken when it is missing.
  const auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("XDG_STATE_HOME", c.xdg);
    set("HOME", c.home);
    // The whole path is compared, so the folder rule and the name rule are checked together.
    EXPECT_EQ(service::StatePath(StateName(c.device)), c.path) << c.device;
  }
}

}  // namespace
}  // namespace ombrix::tango
