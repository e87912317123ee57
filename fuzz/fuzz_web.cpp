// Fuzzes the web front's hand-written text handling: the routes, form and
// cookie values, the Host and Origin checks, markup escaping and the body
// of a parameter change.
//
// The input's first byte picks the parameter a change names; the rest is
// split at the first NUL into a method-and-target part and a body part.
// Whatever a change accepts must be a valid value of its parameter (the
// model's own check), a route must name an instrument only where its path
// has one, and escaped text must hold no markup character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/Setup.h"
#include "web/Api.h"
#include "web/Pages.h"
#include "web/Routes.h"
#include "web/Security.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace ombrix;
  if (size == 0) return 0;
  const int parameter = data[0] % model::kParameterCount;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view head = rest.substr(0, nul);
  const std::string_view body = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  const std::size_t space = head.find(' ');
  const std::string_view method = head.substr(0, space);
  const std::string_view target =
      space == std::string_view::npos ? std::string_view() : head.substr(space + 1);
  const web::RouteMatch route = web::Route(method, target);
  Check(route.k >= -1 && route.k < 10000);
  if (route.endpoint == web::Endpoint::kNotFound || route.endpoint == web::Endpoint::kMethodNotAllowed)
    Check(route.k == -1 && route.name.empty() && !route.changes);
  Check(route.name.find('/') == std::string::npos);

  (void)web::FormValue(body, "password");
  (void)web::CookieValue(body, "ombrix_session");
  (void)web::HostAllowed(head, {"bench"});
  (void)web::OriginAllowed(body, head, "http");

  const std::string escaped = web::EscapeMarkup(body);
  Check(escaped.find_first_of("<>\"'") == std::string::npos);

  int index = -1;
  double value = 0;
  std::string error;
  if (web::ParseParameterChange(model::ParameterAt(parameter).name, body, &index, &value, &error)) {
    Check(index == parameter);
    Check(model::CheckValue(index, value).empty());
  } else {
    Check(!error.empty());
  }
  return 0;
}
