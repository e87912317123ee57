/*
 * Maps an HTTP method and request target to an Endpoint by walking one fixed route table, and
 * decodes form values. Route splits off the query, cuts the path into segments and tries each row
 * through Fits. Fits compares segment by segment and captures the instrument number and name. The
 * first row matching both shape and method wins. A path matching some row only by shape gives
 * kMethodNotAllowed; a path matching none gives kNotFound.
 */
#include "web/Routes.h"

#include <array>
#include <vector>

namespace ombrix::web {
namespace {

struct Row {
  const char* method;
  const char* pattern;  // segments; ":k" an instrument number, ":name" any one segment
  Endpoint endpoint;
  bool changes;
};

// Rows are tried in order. The two setups rows share a pattern and differ only by method, and
// changes marks rows that alter an instrument.
constexpr std::array<Row, 22> kRoutes = {{
    {"GET", "/", Endpoint::kWelcome, false},
    {"GET", "/lxi", Endpoint::kWelcome, false},
    {"GET", "/lxi/identification", Endpoint::kIdentification, false},
    {"GET", "/control/:k", Endpoint::kControl, false},
    {"GET", "/static/:name", Endpoint::kStatic, false},
    {"GET", "/metrics", Endpoint::kMetrics, false},
    {"GET", "/ws", Endpoint::kWebSocket, false},
    {"GET", "/api/session", Endpoint::kSession, false},
    {"POST", "/login", Endpoint::kLogin, false},
    {"POST", "/logout", Endpoint::kLogout, false},
    {"GET", "/api/parameters", Endpoint::kParameters, false},
    {"GET", "/api/instruments", Endpoint::kInstruments, false},
    {"GET", "/api/instruments/:k", Endpoint::kInstrument, false},
    {"GET", "/api/instruments/:k/diagram", Endpoint::kDiagram, false},
    {"PUT", "/api/instruments/:k/parameters/:name", Endpoint::kSetParameter, true},
    {"POST", "/api/instruments/:k/reload", Endpoint::kAction, true},
    {"POST", "/api/instruments/:k/fpga", Endpoint::kAction, true},
    {"POST", "/api/instruments/:k/off", Endpoint::kAction, true},
    {"POST", "/api/instruments/:k/restore", Endpoint::kAction, true},
    {"PUT", "/api/instruments/:k/setups/:name", Endpoint::kSaveSetup, true},
    {"POST", "/api/instruments/:k/setups/:name", Endpoint::kRecallSetup, true},
    {"GET", "/api/setups", Endpoint::kSetups, false},
}};

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one trailing slash is dropped, and "/" itself is kept whole.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);  // "/api/setups/" as "/api/setups"
  std::size_t at = 1;
  if (path == "/") return out;
  // Each slash starts a new segment. "/static//x" yields static, an empty segment and x, and so
  // fits no two-segment pattern.
  while (at <= path.size()) {
    const std::size_t end = path.find('/', at);
    out.push_back(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

bool InstrumentNumber(std::string_view text, int* k) {
  // At most four digits keeps stoi far from overflow: 9999 is the largest accepted, and 99999 is
  // refused.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // "0" is allowed but "01" is not, so each number has one spelling.
  if (text.size() > 1 && text[0] == '0') return false;
  *k = std::stoi(std::string(text));
  return true;
}

// Whether `path` fits `pattern`, filling *match's k and name.
bool Fits(const Row& row, const std::vector<std::string_view>& path, RouteMatch* match) {
  const std::vector<std::string_view> pattern = Segments(row.pattern);
  if (pattern.size() != path.size()) return false;
  RouteMatch m;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == ":k") {
      if (!InstrumentNumber(path[i], &m.k)) return false;
    } else if (pattern[i] == ":name") {
      if (path[i].empty()) return false;
      m.name = std::string(path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  // Action patterns have no :name, so the action is the path's last segment, such as "off" from
  // /api/instruments/1/off.
  if (row.endpoint == Endpoint::kAction) m.name = std::string(path.back());
  m.endpoint = row.endpoint;
  m.changes = row.changes;
  *match = m;
  return true;
}

}  // namespace

RouteMatch Route(std::string_view method, std::string_view target) {
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (path.empty() || path.front() != '/') return {};
  if (method == "HEAD") method = "GET";
  const std::vector<std::string_view> segments = Segments(path);
  bool pathKnown = false;
  RouteMatch found;
  const auto consider = [&](const Row& row) {
    RouteMatch m;
    if (!Fits(row, segments, &m)) return false;
    pathKnown = true;
    // pathKnown is set before the method check. Any row of the right shape, whatever its method,
    // turns a final miss into kMethodNotAllowed.
    if (method != row.method) return false;
    found = m;
    return true;
  };
  bool matched = false;
  for (const Row& row : kRoutes) {
    if (matched) break;
    matched = consider(row);
  }
  if (!matched) {
    // A fresh RouteMatch, so a miss carries k -1, no name and no query.
    RouteMatch none;
    none.endpoint = pathKnown ? Endpoint::kMethodNotAllowed : Endpoint::kNotFound;
    return none;
  }
  found.query = query;
  return found;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Decode(std::string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      *out += ' ';
    } else if (text[i] == '%') {
      // A percent sign needs two characters after it, so a trailing "%4" fails the whole decode.
      if (i + 2 >= text.size()) return false;
      const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *out += text[i];
    }
  }
  return true;
}

}  // namespace

std::string FormValue(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::size_t end = text.find('&');
    const std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t eq = pair.find('=');
    std::string key;
    // A key that fails to decode is skipped rather than failing the whole text. With no '=',
    // substr(0, npos) takes the whole pair as the key.
    if (!Decode(pair.substr(0, eq), &key) || key != name) continue;
    std::string value;
    // The first pair with the key decides. A key without '=' or with a malformed value gives an
    // empty string, and later pairs with that key are never read.
    if (eq == std::string_view::npos || !Decode(pair.substr(eq + 1), &value)) return "";
    return value;
  }
  return "";
}

}  // namespace ombrix::web
