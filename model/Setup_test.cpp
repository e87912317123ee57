/*
 * Checks the setup model through its public functions: validation messages for each kind, the
 * register writes a setup sends and which of them change, decoding registers back into values, the
 * settings reader's lenient rules, the setup-file parser's strict refusals with exact messages,
 * and errors from files that cannot be loaded. Index turns a parameter name into its table index
 * for the cases below.
 */
#include "model/Setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "model/text/IniFile.h"
#include "testing/ScratchFolder.h"

namespace ombrix::model {
namespace {

using ombrix::testing::ScratchFolder;

int Index(const char* name) { return *FindParameter(name); }

TEST(SetupValue, ValidationNamesTheParameterAndWhy) {
  struct Case {
    const char* name;
    double value;
    const char* complaint;
  } cases[] = {
      {"delayB", 20000000, "delayB: 20000000 us is above 10000000 us"},
      {"durationA", 0.005, "durationA: 0.005 us is below 0.01 us"},
      {"period1", 0.01, "period1: 0.01 us is below 0.02 us"},
      {"dead2", -0.001, "dead2: -0.001 us is below 0 us"},
      {"delayC", std::nan(""), "delayC: not a number"},
      {"enable2", 2, "enable2: 2 is neither on (1) nor off (0)"},
      {"sourceD", 7, "sourceD: 7 is not one of off, gen1, gen2, ext1-rise, ext1-fall, ext2-rise, ext2-fall"},
      {"outputE", -1, "outputE: none chosen (one of pulse-high, pulse-low, level-high, level-low)"},
      {"outputE", 1.5, "outputE: 1.5 is not one of pulse-high, pulse-low, level-high, level-low"},
  };
  // Each case changes one parameter of the safe setup, which validates clean as the last check
  // shows, so the only complaint is that parameter's.
  for (const Case& c : cases) {
    model::Setup s;
    s[Index(c.name)] = c.value;
    EXPECT_EQ(Validate(s), c.complaint);
  }
  EXPECT_EQ(Validate(model::Setup()), "");
}

// The send-all order: periods, dead times, then each channel's delay,
// duration and mode, then the enable mask.
TEST(SetupValue, AllWritesFollowTheSendAllOrder) {
  // Only channel B and external2 differ from the panel defaults, so the writes at positions 7 to 9
  // and 19 carry the changes.
  model::Setup s = PanelDefaults();
  s[Index("delayB")] = 1.5;
  s[Index("durationB")] = 1.5;
  s[Index("sourceB")] = 6;
  s[Index("outputB")] = kPulseLow;
  s[Index("external2")] = 0;
  const std::vector<Write> writes = AllWrites(s);
  // Twenty writes: two periods, two dead times, three for each of five channels, and the mask.
  ASSERT_EQ(writes.size(), 20u);
  std::vector<int32_t> got;
  for (const Write& w : writes) got.push_back(w.reg);
  EXPECT_EQ(got,
            (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  // Delay 1.5 us is sent as raw 150 but duration 1.5 us as 149, so the two roles convert times
  // differently.
  EXPECT_EQ(writes[7], (Write{Setter::kDelay, 2, 1.5, 7, 150}));
  EXPECT_EQ(writes[8], (Write{Setter::kPulse, 2, 1.5, 8, 149}));
  EXPECT_EQ(writes[9], (Write{Setter::kMode, 2, 14, 9, 14}));
  // With only external2 off from the panel defaults, the mask is 7.
  EXPECT_EQ(writes[19], (Write{Setter::kEnable, 0, 7, 19, 7}));
}

TEST(SetupValue, ChangedWritesSendOnlyWhatDiffers) {
  const model::Setup before = PanelDefaults();
  model::Setup after = before;
  after[Index("outputC")] = kLevelHigh;  // mode of C
  after[Index("enable1")] = 0;           // the mask
  // 0.001 us gives the same register value as before, so ChangedWrites drops it even though the
  // double differs.
  after[Index("delayA")] = 0.001;        // rounds to the same 0 ticks: no write
  const std::vector<Write> writes = ChangedWrites(before, after);
  ASSERT_EQ(writes.size(), 2u);
  // Only the channel C mode and the mask change raw value, and they come in AllWrites order.
  EXPECT_EQ(writes[0], (Write{Setter::kMode, 3, 8, 12, 8}));
  EXPECT_EQ(writes[1], (Write{Setter::kEnable, 0, 14, 19, 14}));
  EXPECT_TRUE(ChangedWrites(after, after).empty());
}

TEST(SetupValue, RegistersReadBackAsValues) {
  model::Setup sent;
  sent[Index("sourceA")] = 0;
  sent[Index("outputA")] = kPulseLow;
  // This reverses the write conversion: 149 as a duration reads 1.5 us, and 999 as a period reads
  // 10 us.
  EXPECT_EQ(ValueFromRegister(Index("durationA"), 149, sent), 1.5);
  EXPECT_EQ(ValueFromRegister(Index("period2"), 999, sent), 10.0);
  // Raw 4 has external1's bit but not enable2's, so the same mask reads on for one switch and off
  // for the other.
  EXPECT_EQ(ValueFromRegister(Index("external1"), 4, sent), 1);
  EXPECT_EQ(ValueFromRegister(Index("enable2"), 4, sent), 0);
  // Mode raw 8 is decoded with the sent setup as hint. Channel A keeps its sent pulse-low output,
  // while channel B reads level-high with source 0.
  EXPECT_EQ(ValueFromRegister(Index("outputA"), 8, sent), kPulseLow);   // as sent
  EXPECT_EQ(ValueFromRegister(Index("outputB"), 8, sent), kLevelHigh);  // B was sent as gen1 pulse-high
  EXPECT_EQ(ValueFromRegister(Index("sourceB"), 8, sent), 0);
}

// ---- Files -------------------------------------------------------------------

TEST(SetupFile, RoundTripKeepsEveryValue) {
  ScratchFolder dir;
  model::Setup s;
  for (int i = 0; i < kParameterCount; ++i) {
    const Parameter& p = ParameterAt(i);
    // Each time gets a distinct multiple of 0.125 us, exact in binary, and each switch and choice
    // gets its largest allowed value.
    s[i] = p.kind == Kind::kTime ? 0.125 * (i + 1) : p.max;
  }
  // A very small delay checks that the number text keeps small magnitudes through save and load.
  s[Index("delayA")] = 5E-5;
  const std::string path = (dir / "beamline.ini");
  SaveSetupFile(path, s);
  EXPECT_EQ(LoadSetupFile(path), s);

  const std::string text = model::text::IniFile::FromFile(path).Text();
  EXPECT_EQ(text.find("[General]"), std::string::npos);
  // The file must open with [Auto] and its first keys, use CRLF line endings, and hold no
  // [General] section.
  EXPECT_EQ(text.rfind("[Auto]\r\nPeriod1=0.125\r\nEnable1=1\r\n", 0), 0u) << text;
}

TEST(SetupFile, ReadsWithTheSettingsRules) {
  // Lowercase names, a decimal comma, an out-of-range Mode and a too-short Duration each exercise
  // one lenient rule.
  const model::text::IniFile ini = model::text::IniFile::Parse(
      "[auto]\nperiod1 = 12.5\nPeriod2=12,5\nEnable1=0\n"
      "[ChannelA]\nMode=7\nPolarity=3\nDelay=5E-5\nDuration=0.005\n");
  const model::Setup s = SetupFromIni(ini);
  EXPECT_EQ(s[Index("period1")], 12.5);
  EXPECT_EQ(s[Index("period2")], 10.0) << "a decimal comma is no number: the default";
  EXPECT_EQ(s[Index("enable1")], 0);
  EXPECT_EQ(s[Index("sourceA")], -1) << "an index outside the list chooses nothing";
  EXPECT_EQ(s[Index("outputA")], kLevelLow);
  EXPECT_EQ(s[Index("delayA")], 5E-5);
  EXPECT_EQ(s[Index("durationA")], 0.005) << "kept as written, for validation to report";
  // The reader kept the out-of-limit duration, so Validate is the step that reports it.
  EXPECT_EQ(Validate(s), "durationA: 0.005 us is below 0.01 us");
}

// A setup file names what it sets; anything it cannot mean is refused with
// the file and the line, and nothing of it is taken.
TEST(SetupFile, IsReadStrictlyAndNamesOnlyWhatItHolds) {
  // CRLF endings, a comment line and a lowercase section are accepted. Only delayA is named, so
  // Over changes just that value.
  const SetupPatch one = ParseSetupText("; night run\r\n[channela]\r\ndelay = 2.5\r\n", "one.ini");
  EXPECT_EQ(one.Count(), 1);
  EXPECT_TRUE(one.Names(Index("delayA")));
  model::Setup base = PanelDefaults();
  model::Setup expected = base;
  expected[Index("delayA")] = 2.5;
  EXPECT_EQ(one.Over(base), expected);

  struct Case {
    const char* text;
    const char* what;
  } cases[] = {
      {"[ChannelA]\nDelay=2,5\n",
       "f.ini:2: [ChannelA] Delay=2,5: not a number (microseconds, with '.' as the decimal point)"},
      {"[ChannelA]\nDelay=3.5us\n",
       "f.ini:2: [ChannelA] Delay=3.5us: not a number (microseconds, with '.' as the decimal point)"},
      {"[ChannelA]\nDelay=\n", "f.ini:2: [ChannelA] Delay=: no value"},
      {"[ChannelA]\nDealy=1\n", "f.ini:2: [ChannelA] Dealy=1: unknown key in [ChannelA]"},
      {"[Auto]\nDelay=1\n", "f.ini:2: [Auto] Delay=1: unknown key in [Auto]"},
      {"[ChannelF]\nDelay=1\n",
       "f.ini:1: unknown section [ChannelF] (a setup file holds [Auto], [DeadTime] and "
       "[ChannelA] .. [ChannelE])"},
      {"Delay=1\n", "f.ini:1: \"Delay=1\" comes before any section"},
      {"[Auto]\nPeriod1\n", "f.ini:2: \"Period1\" is not a setting (key=value)"},
      {"[Auto\n", "f.ini:1: \"[Auto\" is not a section header"},
      {"[Auto]\nEnable1=1\n\n[auto]\nenable1=0\n",
       "f.ini:5: [auto] enable1=0: given twice (first on line 2)"},
      {"[Auto]\nEnable1=2\n", "f.ini:2: [Auto] Enable1=2: enable1: 2 is neither on (1) nor off (0)"},
      {"[ChannelB]\nMode=1.5\n", "f.ini:2: [ChannelB] Mode=1.5: not a whole number"},
      {"[ChannelB]\nDuration=0.001\n",
       "f.ini:2: [ChannelB] Duration=0.001: durationB: 0.001 us is below 0.01 us"},
      {"; nothing\n[Auto]\n", "f.ini is not a setup file: it holds no instrument setting"},
  };
  // Every case must throw; ADD_FAILURE marks any text that parsed without an error.
  for (const Case& c : cases) {
    try {
      ParseSetupText(c.text, "f.ini");
      ADD_FAILURE() << c.text << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), std::string(c.what)) << c.text;
    }
  }
}

TEST(SetupFile, UnreadableFilesAreClearErrors) {
  ScratchFolder dir;
  const std::string missing = (dir / "missing.ini");
  const std::string other = (dir / "other.ini");
  ombrix::testing::WriteText(other, "[General]\nLeft=3\n");
  struct Case {
    std::string path;
    std::string what;
  } cases[] = {
      {missing, "Cannot open file " + missing + ": No such file or directory"},
      {dir.path(), "Cannot open file " + dir.path() + ": Is a directory"},
      {other, other +
                  ":1: unknown section [General] (a setup file holds [Auto], [DeadTime] and [ChannelA] .. "
                  "[ChannelE])"},
  };
  for (const Case& c : cases) {
    try {
      LoadSetupFile(c.path);
      ADD_FAILURE() << c.path << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.what);
    }
  }
}

}  // namespace
}  // namespace ombrix::model
