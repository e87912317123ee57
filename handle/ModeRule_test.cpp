// The mode-register rule as a table: a lone source or output against what
// the register, read with no hint, tells of the other half.
#include "handle/ModeRule.h"

#include <gtest/gtest.h>

#include <string>

#include "model/Parameters.h"
#include "model/ValueText.h"

namespace ombrix::handle {
namespace {

constexpr double kNoChoice = -1;  // a code that names no choice

TEST(ModeRule, JudgesALoneHalfByWhatTheRegisterTells) {
  struct Case {
    const char* name;
    double value;
    double other;  // the partner as the register tells it
    bool refuse;
    const char* message;  // the whole message; "" for none
  } cases[] = {
      // A source alone: kept where the register holds a pulse with its source.
      {"sourceA", 2, model::kPulseHigh, false, ""},
      {"sourceA", 2, model::kPulseLow, false, ""},
      {"sourceA", 0, model::kPulseHigh, false, ""},
      // No source in the register: a level, or a pulse with no trigger.
      {"sourceA", 2, model::kLevelLow, true,
       "sourceA: the instrument cannot tell channel A's output form: its mode register holds no source, "
       "which reads the same for level-low and for pulse-high with source off; name outputA too (e.g. "
       "sourceA=gen2 outputA=pulse-high)"},
      {"sourceE", 4, model::kLevelHigh, true,
       "sourceE: the instrument cannot tell channel E's output form: its mode register holds no source, "
       "which reads the same for level-high and for pulse-low with source off; name outputE too (e.g. "
       "sourceE=ext1-fall outputE=pulse-low)"},
      {"sourceA", 0, model::kLevelHigh, false, ""},  // source off: the same code whichever it was
      {"sourceB", 1, kNoChoice, true,
       "sourceB: channel B's mode register holds no valid mode, so its output form cannot be kept: name "
       "outputB too"},
      // An output alone: a known source is kept; none is said.
      {"outputA", model::kPulseLow, 3, false, ""},
      {"outputA", model::kLevelHigh, 0, false, ""},
      {"outputA", model::kLevelLow, 0, false, ""},
      {"outputD", model::kPulseHigh, 0, false,
       "outputD: the instrument holds no trigger source for channel D (its source is off, or a level output "
       "kept none): the channel will not pulse until sourceD is set"},
      {"outputC", model::kPulseHigh, kNoChoice, true,
       "outputC: channel C's mode register holds no valid mode, so its trigger source cannot be kept: name "
       "sourceC too"},
      // Anything but a mode half is no business of the rule.
      {"delayA", 1, kNoChoice, false, ""},
      {"enable1", 1, kNoChoice, false, ""},
  };
  for (const Case& c : cases) {
    const int index = *model::FindParameter(c.name);
    SCOPED_TRACE(std::string(c.name) + "=" + model::FormatValue(index, c.value));
    const ModeVerdict verdict = JudgeModeChange(index, c.value, c.other);
    EXPECT_EQ(verdict.refuse, c.refuse);
    EXPECT_EQ(verdict.message, c.message);
  }
}

TEST(ModeRule, PartnersAreTheOtherHalfOfTheSameChannel) {
  EXPECT_EQ(ModePartner(*model::FindParameter("sourceC")), *model::FindParameter("outputC"));
  EXPECT_EQ(ModePartner(*model::FindParameter("outputE")), *model::FindParameter("sourceE"));
  EXPECT_EQ(ModePartner(*model::FindParameter("durationC")), -1);
  EXPECT_EQ(ModePartner(-1), -1);
  EXPECT_EQ(ModePartner(model::kParameterCount), -1);
}

}  // namespace
}  // namespace ombrix::handle
