// The text of remote calls: replies split and read, error entries judged by
// their number, values read from the server's replies.
#include "handle/RemoteScpi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/Parameters.h"

namespace ombrix::handle {
namespace {

// In the last case, each doubled quote flips the quoted state twice, so the ';' inside ""b;c""
// stays in the first reply.
TEST(RemoteScpi, SplitsRepliesOutsideQuotes) {
  struct Case {
    const char* line;
    std::vector<std::string> replies;
  } cases[] = {
      {"1", {"1"}},
      {"", {""}},
      {"1.5000000E-06;0,\"No error\"", {"1.5000000E-06", "0,\"No error\""}},
      {"-222,\"Data out of range;CHANnel1:DELay 20 s\"", {"-222,\"Data out of range;CHANnel1:DELay 20 s\""}},
      {"\"a \"\"b;c\"\" d\";0,\"No error\"", {"\"a \"\"b;c\"\" d\"", "0,\"No error\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitReplies(c.line), c.replies);
  }
}

// The rejected entries cover a text without quotes, an unclosed quote, a lone inner quote, a
// positive code, a code that is not a number, an empty code and an entry with no comma.
TEST(RemoteScpi, ReadsErrorEntries) {
  struct Case {
    const char* entry;
    bool ok;
    int code;
    const char* text;
  } cases[] = {
      {"0,\"No error\"", true, 0, "No error"},
      {"-222,\"Data out of range;CHANnel1:DELay 20 s is above 10 s\"", true, -222,
       "Data out of range;CHANnel1:DELay 20 s is above 10 s"},
      {"-113,\"Undefined header;\"\"X\"\"\"", true, -113, "Undefined header;\"X\""},
      {"-222,Data out of range", false, 0, ""},
      {"-222,\"open", false, 0, ""},
      {"-222,\"a\"b\"", false, 0, ""},
      {"5,\"positive\"", false, 0, ""},
      {"x,\"No error\"", false, 0, ""},
      {",\"No error\"", false, 0, ""},
      {"1.5E-06", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // code starts at 1, a value that no accepted entry can produce.
    int code = 1;
    std::string text;
    EXPECT_EQ(ParseErrorEntry(c.entry, &code, &text), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }
}

// The causes a local handle gives, from the numbers alone.
TEST(RemoteScpi, JudgesErrorsByNumber) {
  // Besides the band edges, the cases include codes just outside each band (-219, -230 and -240),
  // which fall through to kDevice.
  struct Case {
    int code;
    Result result;
  } cases[] = {
      {0, Result::kOk},         {-222, Result::kRange},   {-224, Result::kInvalid}, {-220, Result::kInvalid},
      {-229, Result::kInvalid}, {-241, Result::kNoReply}, {-240, Result::kDevice},  {-200, Result::kDevice},
      {-300, Result::kDevice},  {-350, Result::kDevice},  {-113, Result::kDevice},  {-221, Result::kInvalid},
      {-230, Result::kDevice},  {-219, Result::kDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ResultOfScpiError(c.code), c.result);
  }
}

// Time replies are in seconds and values in microseconds, so period2's "1.00000000E+01" reads as
// 1e7. Choices accept the short form or the full word in any case.
TEST(RemoteScpi, ReadsValueReplies) {
  struct Case {
    const char* name;
    const char* reply;
    bool ok;
    double value;
  } cases[] = {
      {"delayA", "1.5000000E-06", true, 1.5},
      {"delayA", "1.2340000E-06", true, 1.23},  // whole ticks, as a local handle reads
      {"delayA", "0.0000000E+00", true, 0},
      {"period2", "1.00000000E+01", true, 1e7},
      {"durationE", "2.0000000E-07", true, 0.2},
      {"delayA", "1.5E-06S", false, 0},
      {"delayA", "9.91E+37", false, 0},
      {"delayA", "", false, 0},
      {"delayA", "E-06", false, 0},
      {"enable1", "1", true, 1},
      {"external2", "0", true, 0},
      {"enable2", "ON", true, 1},
      {"enable2", "2", false, 0},
      {"sourceA", "EXT1R", true, 3},
      {"sourceB", "ext2fall", true, 6},
      {"sourceC", "OFF", true, 0},
      {"sourceC", "NONE", false, 0},
      {"outputD", "LHIG", true, 2},
      {"outputD", "PLOW", true, 1},
      {"outputE", "PHIGH", true, 0},
      {"outputE", "HIGH", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.reply);
    // The result of FindParameter is dereferenced directly, so every case name must name a known
    // parameter.
    const int index = *model::FindParameter(c.name);
    // -99 marks whether the parse wrote anything: a failing parse must leave it unchanged.
    double value = -99;
    EXPECT_EQ(ParseValueReply(index, c.reply, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(value, -99);
    }
  }
}

// sourceD = 4 is EXT1Fall and goes out as EXT1F, and outputB = 2 is LHIGh and goes out as LHIG.
// Times keep exactly the digits they were given.
TEST(RemoteScpi, WritesEveryValueExactly) {
  struct Case {
    const char* name;
    double value;
    const char* message;
  } cases[] = {
      {"delayA", 1.5, "CHAN1:DEL 1.5US"},      {"durationE", 0.01, "CHAN5:WIDT 0.01US"},
      {"period2", 1e7, "GEN2:PER 10000000US"}, {"dead1", 1.234, "TRIG1:DEAD 1.234US"},
      {"enable2", 1, "GEN2:STAT 1"},           {"external1", 0, "TRIG1:STAT 0"},
      {"sourceD", 4, "CHAN4:SOUR EXT1F"},      {"outputB", 2, "CHAN2:FORM LHIG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int index = *model::FindParameter(c.name);
    EXPECT_EQ(SetMessage(index, c.value), c.message);
  }
  // The header of delayC carries unit 3.
  EXPECT_EQ(QueryMessage(*model::FindParameter("delayC")), "CHAN3:DEL?");
}

}  // namespace
}  // namespace ombrix::handle
