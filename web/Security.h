// What keeps the web front safe on a lab network: password hashes
// (crypt(3)), the session cookie, the login rate limit, the Origin and Host
// checks of state-changing requests, and the rule that a server listening
// beyond loopback needs a password. All but the hashing and the random
// session tokens are pure, so tables of cases test them.
#pragma once

#include <chrono>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::web {

using Clock = std::chrono::steady_clock;

// ---- Passwords ------------------------------------------------------------------

// A crypt(3) hash of `password` with a fresh salt of the system's preferred
// method (yescrypt on Debian; SHA-512 where that is missing). Throws
// std::runtime_error when libcrypt cannot make one.
std::string HashPassword(const std::string& password);
// Whether `password` gives `hash`; false for a hash that is no crypt(3) hash.
bool VerifyPassword(const std::string& password, const std::string& hash);
// `ombrixd --hash-password`: reads one line from `in` (the line feed and a
// carriage return before it are not part of it), prints its hash and a line
// feed on `out`; a blank password (empty or only spaces) or no line at all is
// refused on `err`. The exit status.
int HashPasswordCommand(std::istream& in, std::ostream& out, std::ostream& err);
// The hash a password file holds: its first line, which must be a crypt(3)
// hash ("$id$..."). False with the reason otherwise; the reason never
// quotes the file's text.
bool ReadPasswordFile(const std::string& path, std::string* hash, std::string* error);

// ---- Where the front may listen -----------------------------------------------------

// Why the front may not listen on `address` (an IP address text) as
// configured; empty when it may. Beyond loopback it needs a password file.
std::string CheckListen(const std::string& address, bool havePassword);
bool IsLoopbackText(const std::string& address);

// ---- Cookies and sessions -------------------------------------------------------------

inline constexpr std::string_view kSessionCookie = "ombrix_session";
inline constexpr std::chrono::hours kSessionLife{12};

// The value of cookie `name` in a Cookie header ("a=1; b=2"); empty when absent.
std::string CookieValue(std::string_view header, std::string_view name);
// The Set-Cookie header that gives `token` (HttpOnly, SameSite=Strict, Path=/,
// Secure when `secure`); an empty token clears the cookie.
std::string SessionCookieHeader(const std::string& token, bool secure);

// Sessions by random token, each valid kSessionLife after login. Thread-safe.
class SessionStore {
 public:
  std::string Create(Clock::time_point now);
  bool Valid(const std::string& token, Clock::time_point now);
  void Remove(const std::string& token);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> expiry_;
};

// A random token: 32 bytes from the kernel as 64 hex digits.
std::string RandomToken();

// ---- Login rate limit ---------------------------------------------------------------------

// At most kMaxFailures failed logins per client within kWindow; beyond that
// every login of that client is refused until the oldest failure leaves the
// window. Thread-safe.
class LoginLimiter {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};

  // Whether `client` may try now.
  bool Allowed(const std::string& client, Clock::time_point now);
  void Failed(const std::string& client, Clock::time_point now);

 private:
  void Forget(std::vector<Clock::time_point>* failures, Clock::time_point now);
  std::mutex mutex_;
  std::map<std::string, std::vector<Clock::time_point>> failures_;
};

// ---- Origin and Host ------------------------------------------------------------------------

// Whether a Host header names us rather than a name someone else controls
// (DNS rebinding): an IP address literal, "localhost", or one of `names`
// (the host name, without regard to case), with any port.
bool HostAllowed(std::string_view host, const std::vector<std::string>& names);
// Whether a state-changing request or WebSocket upgrade comes from our own
// pages: no Origin (not a browser), or an Origin equal to
// `scheme`://`host`.
bool OriginAllowed(std::string_view origin, std::string_view host, std::string_view scheme);

}  // namespace ombrix::web
