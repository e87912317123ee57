// What ombrixctl prints: JSON that a strict parser (Debian's Python) reads
// back to the same strings and numbers, and the text lines for people.
#include "cli/Output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "cli/TestJson.h"
#include "model/Parameters.h"

namespace ombrix::cli {
namespace {

using testkit::FlattenJson;

int Index(const char* name) { return *model::FindParameter(name); }

TEST(JsonTest, WritesOneLineInTheOrderBuilt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Json reordered = {{"z", 1}, {"a", Json::array({"x", nullptr})}};
  reordered["z"] = 2;  // in place: the order stays the order first set
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json(), "null"},
      {Json(true), "true"},
      {Json(1.5), "1.5"},
      // Counts and register numbers stay integers, times are doubles.
      {Json(65536), "65536"},
      {Json(std::size_t{65536}), "65536"},
      {Json(10000000.0), "10000000.0"},
      {Json(0.07), "0.07"},
      {Json(1e-7), "1e-07"},
      {Json(123456789.01), "123456789.01"},
      {Json(nan), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\""},
      // Not UTF-8: U+FFFD for each bad byte or cut sequence, the rest kept.
      {Json("\xff|\xC0\x80|\xE2\x82|\xC2\xB5"),
       "\"\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD|\xC2\xB5\""},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {reordered, "{\"z\":2,\"a\":[\"x\",null]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonLine(c.value), c.text);
}

// Strings with every kind of awkward byte, and numbers at the edges of a
// double, parsed back by a strict parser to exactly what went in.
TEST(JsonTest, ParsesBackToTheSameStringsAndNumbers) {
  struct StringCase {
    std::string in;
    const char* python;  // Python's ascii() of the parsed string
  } strings[] = {
      {"", "''"},
      {"q\"b\\s/", "'q\"b\\\\s/'"},
      {std::string("\x01\x1f\t\n\r\b\f\x7f", 8) + std::string(1, '\0') + "end",
       "'\\x01\\x1f\\t\\n\\r\\x08\\x0c\\x7f\\x00end'"},
      {"1.5\xC2\xB5s \xCE\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "'1.5\\xb5s \\u03bc \\u20ac \\U0001f600'"},
      // Not UTF-8 (a stray byte, an overlong zero, a surrogate, a cut
      // sequence): U+FFFD in their place.
      {"\xff|\xC0\x80|\xED\xA0\x80|\xE2\x82", "'\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|\\ufffd'"},
  };
  const double numbers[] = {
      0.07, 1.23,  0.01,        10000000, 9999999.99, 1e-7, 0.1 + 0.2, 5e-324, 1.7976931348623157e308,
      -2.5, 65536, 123456789.01};

  Json strs = Json::array();
  for (const StringCase& c : strings) strs.push_back(c.in);
  Json nums = Json::array();
  for (double n : numbers) nums.push_back(n);
  const Json document = {{"s", strs}, {"n", nums}, {"x", std::nan("")}};
  const std::string text = JsonLine(document);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";

  const testkit::Ran parsed = FlattenJson(text);
  ASSERT_EQ(parsed.status, 0) << parsed.err << text;
  std::istringstream lines(parsed.out);
  std::string line;
  int stringsSeen = 0, numbersSeen = 0;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    const std::string path = line.substr(0, equals), value = line.substr(equals + 1);
    const int item = path.size() > 2 ? std::atoi(path.c_str() + 2) : -1;
    if (path[0] == 's') {
      EXPECT_EQ(value, strings[item].python) << "string " << item;
      ++stringsSeen;
    } else if (path[0] == 'n') {
      EXPECT_EQ(std::strtod(value.c_str(), nullptr), numbers[item]) << value;
      ++numbersSeen;
    } else {
      EXPECT_EQ(line, "x=None");
    }
  }
  EXPECT_EQ(stringsSeen, static_cast<int>(std::size(strings)));
  EXPECT_EQ(numbersSeen, static_cast<int>(std::size(numbers)));
}

TEST(OutputTest, ValuesForPeopleAndForScripts) {
  struct Case {
    const char* name;
    double value;
    const char* line;
    const char* json;
  } cases[] = {
      {"delayA", 1.5, "delayA = 1.50 us", "1.5"},
      {"period2", 10000000, "period2 = 10000000.00 us", "10000000.0"},
      {"durationC", 0.01, "durationC = 0.01 us", "0.01"},
      {"sourceB", 3, "sourceB = ext1-rise", "\"ext1-rise\""},
      {"outputE", 2, "outputE = level-high", "\"level-high\""},
      {"sourceA", -1, "sourceA = none", "null"},
      {"enable1", 1, "enable1 = on", "true"},
      {"external2", 0, "external2 = off", "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueLine(Index(c.name), c.value), c.line);
    EXPECT_EQ(JsonLine(ValueJson(Index(c.name), c.value)), c.json) << c.name;
  }
}

TEST(OutputTest, PortsWatchLinesAndProgress) {
  const std::vector<PortRow> ports = {
      {"USB1", "", false}, {"COM1", "/dev/pts/7", true}, {"COM2", "/dev/ttyS1", false}};
  EXPECT_EQ(PortsText(ports),
            "USB1  (USB bus)   not available\n"
            "COM1  /dev/pts/7  available\n"
            "COM2  /dev/ttyS1  not available\n");
  EXPECT_EQ(JsonLine(PortsJson(ports)),
            "[{\"name\":\"USB1\",\"device\":\"\",\"available\":false},"
            "{\"name\":\"COM1\",\"device\":\"/dev/pts/7\",\"available\":true},"
            "{\"name\":\"COM2\",\"device\":\"/dev/ttyS1\",\"available\":false}]");

  WatchState online{true, true, "Ombrix-5 v1, FPGA loaded", ""};
  WatchState absent{false, false, "", "IO error: device not responding"};
  WatchState stranger{true, false, "Other-9", ""};
  EXPECT_EQ(WatchText(online, "12:00:01"), "12:00:01  Ombrix-5 v1, FPGA loaded");
  EXPECT_EQ(WatchText(absent, "12:00:01"), "12:00:01  OFF LINE  (IO error: device not responding)");
  EXPECT_EQ(WatchText(stranger, "12:00:01"), "12:00:01  OFF LINE  (not an Ombrix-5: \"Other-9\")");
  EXPECT_EQ(JsonLine(WatchJson(online, "T")),
            "{\"time\":\"T\",\"online\":true,\"info\":\"Ombrix-5 v1, FPGA loaded\"}");
  EXPECT_EQ(JsonLine(WatchJson(absent, "T")),
            "{\"time\":\"T\",\"online\":false,\"error\":\"IO error: device not responding\"}");
  // A change of the error text alone is no change of recognition or text.
  WatchState absentOtherwise = absent;
  absentOtherwise.error = "Get info error: device busy.";
  EXPECT_TRUE(absent.SameAs(absentOtherwise));
  EXPECT_FALSE(online.SameAs(WatchState{true, true, "Ombrix-5 v1, FPGA not loaded", ""}));
  EXPECT_FALSE(absent.SameAs(stranger));

  EXPECT_EQ(ProgressBar(0, 10), "FPGA [          ]   0%");
  EXPECT_EQ(ProgressBar(0.5, 10), "FPGA [#####     ]  50%");
  EXPECT_EQ(ProgressBar(1, 10), "FPGA [##########] 100%");
  EXPECT_EQ(ProgressBar(7, 10), "FPGA [##########] 100%");
  EXPECT_EQ(ProgressBar(std::nan(""), 10), "FPGA [          ]   0%");
}

}  // namespace
}  // namespace ombrix::cli
