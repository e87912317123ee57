/*
 * Table tests for Route and FormValue. Route cases cover every endpoint, HEAD as GET, trailing
 * slashes, query stripping and the failures; FormValue cases cover its decoding.
 */
#include "web/Routes.h"

#include <gtest/gtest.h>

namespace ombrix::web {
namespace {

struct Case {
  const char* method;
  const char* target;
  Endpoint endpoint;
  int k;
  const char* name;
  bool changes;
};

TEST(Routes, EveryPathAndItsFailures) {
  // Each case gives the expected endpoint, k (-1 where none), captured name and changes flag, and
  // every case checks all four.
  const Case cases[] = {
      {"GET", "/", Endpoint::kWelcome, -1, "", false},
      {"HEAD", "/lxi", Endpoint::kWelcome, -1, "", false},
      {"GET", "/lxi/identification", Endpoint::kIdentification, -1, "", false},
      {"GET", "/control/1", Endpoint::kControl, 1, "", false},
      {"GET", "/static/control.js", Endpoint::kStatic, -1, "control.js", false},
      {"GET", "/metrics", Endpoint::kMetrics, -1, "", false},
      {"GET", "/ws", Endpoint::kWebSocket, -1, "", false},
      {"POST", "/login", Endpoint::kLogin, -1, "", false},
      {"GET", "/api/instruments", Endpoint::kInstruments, -1, "", false},
      {"GET", "/api/instruments/", Endpoint::kInstruments, -1, "", false},
      {"GET", "/api/instruments/12?x=1", Endpoint::kInstrument, 12, "", false},
      {"GET", "/api/instruments/0/diagram?width=800", Endpoint::kDiagram, 0, "", false},
      {"PUT", "/api/instruments/0/parameters/delayA", Endpoint::kSetParameter, 0, "delayA", true},
      {"POST", "/api/instruments/1/off", Endpoint::kAction, 1, "off", true},
      {"POST", "/api/instruments/1/fpga", Endpoint::kAction, 1, "fpga", true},
      {"PUT", "/api/instruments/0/setups/night", Endpoint::kSaveSetup, 0, "night", true},
      {"POST", "/api/instruments/0/setups/night", Endpoint::kRecallSetup, 0, "night", true},
      {"GET", "/api/setups", Endpoint::kSetups, -1, "", false},
      // Failures: a method the path does not take, no such path, bad numbers.
      {"GET", "/api/instruments/0/parameters/delayA", Endpoint::kMethodNotAllowed, -1, "", false},
      {"DELETE", "/api/instruments/0", Endpoint::kMethodNotAllowed, -1, "", false},
      {"POST", "/api/instruments/0/explode", Endpoint::kNotFound, -1, "", false},
      {"GET", "/api/instruments/01", Endpoint::kNotFound, -1, "", false},
      {"GET", "/api/instruments/-1", Endpoint::kNotFound, -1, "", false},
      {"GET", "/api/instruments/99999", Endpoint::kNotFound, -1, "", false},
      {"GET", "/control/", Endpoint::kNotFound, -1, "", false},
      {"GET", "/static//x", Endpoint::kNotFound, -1, "", false},
      {"GET", "http://evil/", Endpoint::kNotFound, -1, "", false},
      {"GET", "", Endpoint::kNotFound, -1, "", false},
  };
  // SCOPED_TRACE tags each failed expectation with the method and target being routed.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Failed routes also expect k -1 and an empty name, which shows that a miss returns a fresh
    // RouteMatch.
    const RouteMatch m = Route(c.method, c.target);
    EXPECT_EQ(m.endpoint, c.endpoint);
    EXPECT_EQ(m.k, c.k);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.changes, c.changes);
  }
  // The query is kept undecoded from after the first '?', including its '&'.
  EXPECT_EQ(Route("GET", "/api/instruments/0/diagram?from=0&to=1e-6").query, "from=0&to=1e-6");
}

TEST(Routes, FormValuesAreDecoded) {
  // "passwordx=1" checks that keys compare whole, and "x=1&password=%26%3D" that an encoded & and
  // = inside a value do not split pairs.
  const struct {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {"password=a%20b+c", "password", "a b c"},
      {"x=1&password=%26%3D", "password", "&="},
      {"password=", "password", ""},
      {"password=%zz", "password", ""},  // malformed: nothing, not half
      {"password=%4", "password", ""},
      {"passwordx=1", "password", ""},
      {"a=1&b=2", "b", "2"},
  };
  // "a%20b+c" becoming "a b c" shows that %20 and + both decode to a space.
  for (const auto& c : cases) EXPECT_EQ(FormValue(c.text, c.name), c.value) << c.text;
}

}  // namespace
}  // namespace ombrix::web
