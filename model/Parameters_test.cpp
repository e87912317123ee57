#include "model/Parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "model/Setup.h"

namespace ombrix::model {
namespace {

TEST(Parameters, NamesAreUniqueAndFoundWithoutRegardToCase) {
  std::set<std::string> names;
  std::set<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < kParameterCount; ++i) {
    const Parameter& p = ParameterAt(i);
    EXPECT_TRUE(names.insert(std::string(p.name)).second) << p.name;
    EXPECT_TRUE(keys.insert({std::string(p.section), std::string(p.key)}).second) << p.name;
    std::string upper(p.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FindParameter(upper), i);
    EXPECT_EQ(IndexOf(p.role, p.unit), i);
  }
  EXPECT_FALSE(FindParameter("delayF"));
  EXPECT_FALSE(FindParameter(""));
  EXPECT_EQ(IndexOf(Role::kDelay, 6), -1);
}

// Every row: its default is valid, both limits pass, a value just outside
// fails naming the parameter, and changing it moves exactly one write.
TEST(Parameters, EveryRowKeepsItsLimitsAndWritesItsRegister) {
  const model::Setup defaults = model::PanelDefaults();
  const model::Setup safe;
  for (int i = 0; i < kParameterCount; ++i) {
    const Parameter& p = ParameterAt(i);
    SCOPED_TRACE(std::string(p.name));
    EXPECT_EQ(defaults[i], p.def);
    EXPECT_EQ(safe[i], p.safe);
    EXPECT_EQ(CheckValue(i, p.def), "");
    EXPECT_EQ(CheckValue(i, p.safe), "");
    EXPECT_EQ(CheckValue(i, p.min), "");
    EXPECT_EQ(CheckValue(i, p.max), "");
    const double outside = p.kind == Kind::kTime ? p.max + 0.01 : p.max + 1;
    EXPECT_EQ(CheckValue(i, outside).rfind(std::string(p.name) + ": ", 0), 0u) << CheckValue(i, outside);
    if (p.kind != Kind::kChoice) {
      EXPECT_NE(CheckValue(i, p.min - 0.01), "");
    }

    model::Setup changed = defaults;
    changed[i] = p.def == p.max ? p.min : p.max;
    const std::vector<Write> writes = ChangedWrites(defaults, changed);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, RegisterOf(p));
    EXPECT_EQ(writes[0], WriteOf(changed, i));
  }
}

TEST(Parameters, DefaultsAreThePanelsDesignValues) {
  const model::Setup s = model::PanelDefaults();
  EXPECT_EQ(s.Get(Role::kPeriod, 2), 10.0);
  EXPECT_EQ(s.Get(Role::kDuration, 3), 1.0);
  EXPECT_EQ(s.Get(Role::kSource, 5), 1);  // gen1
  EXPECT_EQ(s.Get(Role::kOutput, 5), kPulseHigh);
  EXPECT_EQ(s.EnableMask(), 15u);
}

// The safe setup sends nothing that runs: the enable mask and every mode
// register are 0, and choosing a source alone makes a channel pulse.
TEST(Parameters, TheSafeSetupKeepsEveryOutputQuiet) {
  const model::Setup safe;
  EXPECT_EQ(Validate(safe), "");
  for (const Write& w : AllWrites(safe)) {
    if (w.setter == Setter::kMode || w.setter == Setter::kEnable) {
      EXPECT_EQ(w.raw, 0u) << w.reg;
    }
  }
  model::Setup triggered = safe;
  triggered.Set(Role::kSource, 2, 1);
  EXPECT_EQ(triggered.Mode(2), 1);
}

// A time is held as whole ticks: what every front reports back.
TEST(Parameters, ValuesInForceAreWholeTicks) {
  struct Case {
    const char* name;
    double value, held;
  } cases[] = {
      // 0.015 is a hair below the half tick as a double: one tick, as the
      // device library converts it; 0.125 is exact and rounds up.
      {"delayE", 0.015, 0.01},  {"delayA", 0.125, 0.13}, {"delayA", 0.0151, 0.02}, {"durationA", 0.01, 0.01},
      {"period1", 0.125, 0.13}, {"dead2", 1.5, 1.5},     {"delayA", 1e7, 1e7},     {"delayA", 2e7, 2e7},
      {"sourceA", 3, 3},        {"enable1", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InForce(*FindParameter(c.name), c.value), c.held) << c.name << " " << c.value;
  }
}

TEST(Parameters, ModeCodesFollowSourceAndOutput) {
  struct Case {
    int source, output, mode;
  } cases[] = {
      {0, kPulseHigh, 0},  {6, kPulseLow, 14},  {3, kLevelHigh, 8}, {5, kLevelLow, 0}, {-1, kPulseHigh, -1},
      {-1, kPulseLow, -1}, {-1, kLevelHigh, 8}, {2, -1, 0},         {2, 4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeOf(c.source, c.output), c.mode) << c.source << "," << c.output;
}

// Reading a mode back: what was sent wins where the code agrees with it;
// otherwise the code's own reading.
TEST(Parameters, ModeReadbackPrefersWhatWasSent) {
  struct Case {
    uint32_t mode;
    int hintSource, hintOutput;
    int source, output;
  } cases[] = {
      {0, 0, kPulseHigh, 0, kPulseHigh},  // sent as pulse-high, untriggered
      {0, 3, kLevelLow, 3, kLevelLow},    // level-low keeps the source it was sent with
      {8, 0, kPulseLow, 0, kPulseLow},    //
      {8, 1, kPulseHigh, 0, kLevelHigh},  // changed behind our back: a level
      {0, 1, kPulseHigh, 0, kLevelLow},   //
      {13, 1, kPulseHigh, 5, kPulseLow},  // a source and inversion
      {4, -1, -1, 4, kPulseHigh},         //
      {7, 1, kPulseHigh, -1, -1},         // source code 7 names nothing
      {0x100, 1, kPulseHigh, -1, -1},     // beyond the 4 bits
  };
  for (const Case& c : cases) {
    int source = 99, output = 99;
    DecodeMode(c.mode, c.hintSource, c.hintOutput, &source, &output);
    EXPECT_EQ(source, c.source) << c.mode;
    EXPECT_EQ(output, c.output) << c.mode;
  }
}

TEST(Parameters, TimesRoundTripThroughTheirRegisters) {
  struct Case {
    Role role;
    double us;
    uint32_t raw;
  } cases[] = {
      {Role::kDelay, 1.5, 150},
      {Role::kDuration, 1.5, 149},
      {Role::kDelay, 0.125, 13},
      {Role::kPeriod, 0.125, 12},
      {Role::kDuration, 0.01, 0},
      {Role::kPeriod, 0.02, 1},
      {Role::kDelay, 10000000, 1000000000},
      {Role::kPeriod, 10000000, 999999999},
      {Role::kDead, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeToRegister(c.role, c.us), c.raw) << c.us;
    // Back to the nearest 10 ns.
    EXPECT_DOUBLE_EQ(TimeFromRegister(c.role, c.raw), std::round(c.us * 100 + 1e-9) / 100) << c.us;
  }
  EXPECT_EQ(TimeFromRegister(Role::kPeriod, 0xFFFFFFFFu), 42949672.96);
}

}  // namespace
}  // namespace ombrix::model
