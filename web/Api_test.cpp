/*
 * Checks ParseParameterChange against a table of accepted and refused bodies, and checks that
 * setup and table JSON speak seconds, booleans and choice names. A final test lays out the panel
 * defaults and checks that every channel lane appears in the diagram JSON.
 */
#include "web/Api.h"

#include <gtest/gtest.h>

namespace ombrix::web {
namespace {

// Dereferences without checking, so it must only be given names that exist.
int Index(const char* name) { return *model::FindParameter(name); }

// Each case gives a path name and body, and either the value in model units or a fragment that
// must occur in the error.
TEST(Api, ParameterChangesParsedOrRefusedWithTheReason) {
  const struct {
    const char* name;
    const char* body;
    bool ok;
    double value;       // the model's units when ok
    const char* error;  // part of the reason when not
  } cases[] = {
      {"delayA", R"({"value": 1.5e-6})", true, 1.5, ""},
      {"DELAYA", R"({"value": 0})", true, 0, ""},
      {"period1", R"({"value": 2e-8})", true, 0.02, ""},  // exactly the limit, not a hair below it
      {"delayA", R"({"value": 10})", true, 1e7, ""},
      {"delayA", R"({"value": 20})", false, 0, "delayA: 20 s is above 10 s"},
      {"delayA", R"({"value": -1e-9})", false, 0, "is below 0 s"},
      {"delayA", R"({"value": "1us"})", false, 0, "a time is a number of seconds"},
      {"enable1", R"({"value": true})", true, 1, ""},
      {"enable1", R"({"value": 1})", false, 0, "a switch is true or false"},
      {"sourceB", R"({"value": "ext1-rise"})", true, 3, ""},
      {"sourceB", R"({"value": "up"})", false, 0, "\"up\" is not one of off, gen1"},
      {"outputC", R"({"value": 2})", false, 0, "a choice is one of pulse-high"},
      {"delayA", R"({"val": 1})", false, 0, "{\"value\": ...}"},
      {"delayA", R"([1])", false, 0, "{\"value\": ...}"},
      {"delayA", "not json", false, 0, "{\"value\": ...}"},
      {"delayA", "", false, 0, "{\"value\": ...}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    int index = -1;
    // Sentinels: on a refusal, index must stay -1 to show that nothing was written.
    double value = -99;
    std::string error;
    EXPECT_EQ(ParseParameterChange(c.name, c.body, &index, &value, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(index, Index(c.name));
      // Exact equality holds even for 0.02 because MicrosecondsOf rounds to picoseconds before
      // dividing.
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(index, -1) << "nothing given back on a refusal";
    }
  }
  // An unknown parameter must set notFound as well as returning false.
  int index = 0;
  double value = 0;
  std::string error;
  bool notFound = false;
  EXPECT_FALSE(ParseParameterChange("delayZ", R"({"value": 1})", &index, &value, &error, &notFound));
  EXPECT_TRUE(notFound);
}

TEST(Api, SetupAndTableSpeakSecondsBooleansAndNames) {
  model::Setup setup;
  setup[Index("delayA")] = 1.5;
  setup[Index("enable2")] = 1;
  setup[Index("sourceB")] = 3;
  // An index below zero matches no choice, so ValueJson must give null.
  setup[Index("outputC")] = -1;  // names no choice
  const Json json = SetupJson(setup);
  EXPECT_EQ(json.size(), static_cast<std::size_t>(model::kParameterCount));
  EXPECT_DOUBLE_EQ(json["delayA"].get<double>(), 1.5e-6);
  EXPECT_EQ(json["enable2"], true);
  EXPECT_EQ(json["enable1"], false);
  EXPECT_EQ(json["sourceB"], "ext1-rise");
  EXPECT_TRUE(json["outputC"].is_null());

  const Json table = ParameterTableJson();
  ASSERT_EQ(table.size(), static_cast<std::size_t>(model::kParameterCount));
  // The table follows parameter order, so a parameter's index is also its row.
  const Json& delay = table[static_cast<std::size_t>(Index("delayB"))];
  EXPECT_EQ(delay["label"], "Delay");
  EXPECT_EQ(delay["group"], "Channel B");
  EXPECT_EQ(delay["unit"], "s");
  EXPECT_DOUBLE_EQ(delay["max"].get<double>(), 10.0);
  const Json& source = table[static_cast<std::size_t>(Index("sourceA"))];
  EXPECT_EQ(source["label"], "Sync.");
  EXPECT_EQ(source["choices"][3]["label"], "Ext 1 Rise");
  EXPECT_EQ(table[static_cast<std::size_t>(Index("dead2"))]["group"], "External Sync. 2");
}

TEST(Api, DiagramHoldsEveryChannelLane) {
  const diagram::Diagram d = diagram::Layout(model::PanelDefaults());
  const Json json = DiagramJson(d);
  std::vector<std::string> channels;
  for (const Json& lane : json["lanes"])
    if (lane["kind"] == "channel") channels.push_back(lane["name"]);
  EXPECT_EQ(channels, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_GT(json["axis"]["span"].get<double>(), 0);
}

}  // namespace
}  // namespace ombrix::web
