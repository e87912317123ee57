// Which request goes where: one table of method and path pattern, walked by
// Route(). Pure, so a table of cases tests it.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::web {

enum class Endpoint {
  kWelcome,         // GET /, /lxi
  kIdentification,  // GET /lxi/identification
  kControl,         // GET /control/<k>
  kStatic,          // GET /static/<file>
  kMetrics,         // GET /metrics
  kWebSocket,       // GET /ws
  kSession,         // GET /api/session: logged in, and whether changes need a login
  kLogin,           // POST /login
  kLogout,          // POST /logout
  kParameters,      // GET /api/parameters: the table the pages build controls from
  kInstruments,     // GET /api/instruments
  kInstrument,      // GET /api/instruments/<k>
  kDiagram,         // GET /api/instruments/<k>/diagram
  kSetParameter,    // PUT /api/instruments/<k>/parameters/<name>
  kAction,          // POST /api/instruments/<k>/<reload|fpga|off|restore>
  kSetups,          // GET /api/setups
  kSaveSetup,       // PUT /api/instruments/<k>/setups/<name>: the setup in force, stored
  kRecallSetup,     // POST /api/instruments/<k>/setups/<name>: the stored setup, applied
  kNotFound,
  kMethodNotAllowed,
};

struct RouteMatch {
  Endpoint endpoint = Endpoint::kNotFound;
  int k = -1;         // the instrument, where the path names one
  std::string name;   // the parameter, file, action or setup
  std::string query;  // after '?', as it came
  // The request changes something: it needs a login (when there is a
  // password) and a good Origin.
  bool changes = false;
};

// The route of `method` ("GET", ...) and `target` ("/api/instruments/0?x").
// HEAD routes as GET. An instrument number must be decimal without sign or
// leading zero; it is not checked against the instruments there are.
RouteMatch Route(std::string_view method, std::string_view target);

// The value of `name` in a query string or a form body ("a=1&b=x%20y"),
// decoded ('+' is a space, %XX a byte); empty when absent or malformed.
std::string FormValue(std::string_view text, std::string_view name);

}  // namespace ombrix::web
