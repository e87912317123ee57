/*
 * Checks ParseValue and FormatValue against tables of typed text and expected results. Every unit
 * spelling and every kind must parse to an exact double. Every refusal must give the exact
 * message, which names the parameter and, for choices, the whole vocabulary, and must leave the
 * output value alone. Times must be formatted to two decimals.
 */
#include "model/ValueText.h"

#include <gtest/gtest.h>

#include "model/Parameters.h"

namespace ombrix::model {
namespace {

// Dereferences the FindParameter result without a check, so every name used below must be a known
// parameter.
int Index(const char* name) { return *FindParameter(name); }

TEST(ValueText, ParsesEveryKindAndUnit) {
  struct Case {
    const char* name;
    const char* text;
    double value;
  } cases[] = {
      {"delayA", "1.5us", 1.5},        {"delayA", "1.5", 1.5},       {"delayA", "200ns", 0.2},
      {"delayA", "2ms", 2000},         {"delayA", "0.001s", 1000},   {"delayA", "1.5\xC2\xB5s", 1.5},
      {"delayA", "1.5\xCE\xBCs", 1.5}, {"delayA", "1.5 US", 1.5},    {"delayA", "2.5e3ns", 2.5},
      {"delayA", "1e-2ms", 10},        {"period1", "10000000", 1e7}, {"enable1", "ON", 1},
      {"enable1", "false", 0},         {"external2", "1", 1},        {"sourceA", "Ext1-Rise", 3},
      {"outputB", "pulse-low", 1},
  };
  for (const Case& c : cases) {
    // A sentinel that no case expects, so a call that returns true without writing shows up.
    double value = -7;
    std::string error;
    EXPECT_TRUE(ParseValue(Index(c.name), c.text, &value, &error)) << c.text << ": " << error;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ValueText, RefusesWithTheParameterAndTheChoices) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"delayA", "", "delayA: \"\" is not a time (a number, with ns, us, ms or s)"},
      {"delayA", "1,5us", "delayA: \"1,5us\" is not a time (a number, with ns, us, ms or s)"},
      {"delayA", "us", "delayA: \"us\" is not a time (a number, with ns, us, ms or s)"},
      {"delayA", "1.5ks", "delayA: \"1.5ks\" is not a time (a number, with ns, us, ms or s)"},
      {"delayA", "1e999", "delayA: \"1e999\" is not a time (a number, with ns, us, ms or s)"},
      // No digit: what a script's empty variables leave of "${A}.${B}us".
      {"delayA", ".us", "delayA: \".us\" is not a time (a number, with ns, us, ms or s)"},
      {"delayA", "-.", "delayA: \"-.\" is not a time (a number, with ns, us, ms or s)"},
      {"delayA", ".e5ms", "delayA: \".e5ms\" is not a time (a number, with ns, us, ms or s)"},
      {"enable1", "yes", "enable1: \"yes\" is neither on nor off (on, off, 1, 0, true, false)"},
      {"sourceC", "auto1",
       "sourceC: \"auto1\" is not one of off, gen1, gen2, ext1-rise, ext1-fall, ext2-rise, ext2-fall"},
  };
  for (const Case& c : cases) {
    double value = -7;
    std::string error;
    EXPECT_FALSE(ParseValue(Index(c.name), c.text, &value, &error)) << c.text;
    EXPECT_EQ(error, c.error);
    // On failure ParseValue writes only *error, never *value.
    EXPECT_EQ(value, -7) << "untouched";
  }
}

TEST(ValueText, FormatsAtTheInstrumentsResolution) {
  EXPECT_EQ(FormatValue(Index("delayA"), 1.5), "1.50 us");
  EXPECT_EQ(FormatValue(Index("period1"), 10000000), "10000000.00 us");
  // The halfway value 0.125 is expected to come out as 0.13.
  EXPECT_EQ(FormatValue(Index("durationE"), 0.125), "0.13 us");
  EXPECT_EQ(FormatValue(Index("enable2"), 0), "off");
  EXPECT_EQ(FormatValue(Index("sourceB"), 4), "ext1-fall");
  // -1 lies below the first item, so FormatValue falls through to "none".
  EXPECT_EQ(FormatValue(Index("outputB"), -1), "none");
}

}  // namespace
}  // namespace ombrix::model
