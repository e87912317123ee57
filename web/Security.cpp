/*
 * Holds the web front's access checks: password hashing and checking through libcrypt, the
 * listen-address rule, session cookies and tokens, a per-client login limit, and Host and Origin
 * checks. SessionStore maps random tokens to expiry times, and LoginLimiter maps clients to recent
 * failure times, each behind its own mutex. Both take the current time from the caller, and
 * expired entries are dropped only when a later call touches them.
 */
#include "web/Security.h"

#include <crypt.h>
#include <sys/random.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ombrix::web {

// ---- Passwords ------------------------------------------------------------------

std::string HashPassword(const std::string& password) {
  // A null prefix asks libcrypt for its preferred method with a fresh salt
  // from the kernel; fall back to SHA-512 where that is not available.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) &&
      !crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt))
    throw std::runtime_error(std::string("cannot make a salt: ") + std::strerror(errno));
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  // libcrypt reports failure with a null result or a string starting with '*', which never begins
  // a real hash.
  if (!hash || hash[0] == '*') throw std::runtime_error("cannot hash the password");
  return hash;
}

bool VerifyPassword(const std::string& password, const std::string& hash) {
  if (hash.size() < 3 || hash[0] != '$') return false;
  crypt_data data{};
  // Passing the stored hash as the setting reuses its method and salt, so the right password
  // reproduces the stored string exactly.
  const char* computed = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  if (!computed || computed[0] == '*') return false;
  const std::size_t n = std::strlen(computed);
  if (n != hash.size()) return false;
  // Compared in constant time: how far a guess matches says nothing.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  return diff == 0;
}

int HashPasswordCommand(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  if (!std::getline(in, line)) {
    err << "no password on standard input\n";
    return 1;
  }
  // A trailing CR from a CRLF line end is dropped. Other characters, spaces included, stay part of
  // the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Refuses empty and whitespace-only input; the return values 1 and 0 serve as exit statuses.
  if (line.find_first_not_of(" \t") == std::string::npos) {
    err << "a blank password is refused\n";
    return 1;
  }
  try {
    out << HashPassword(line) << '\n';
  } catch (const std::exception& e) {
    err << e.what() << '\n';
    return 1;
  }
  return 0;
}

bool ReadPasswordFile(const std::string& path, std::string* hash, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  // Only the first line is read, then trailing CR, spaces and tabs are trimmed.
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  const std::size_t second = line.size() > 1 ? line.find('$', 1) : std::string::npos;
  // Accepts a line that starts with '$', has a second '$' and contains no space, tab or colon,
  // such as a $6$ line from --hash-password.
  if (line.size() < 3 || line[0] != '$' || second == std::string::npos ||
      line.find_first_of(" \t:") != std::string::npos) {
    *error = "the password file " + path +
             " holds no crypt(3) hash on its first line (make one with --hash-password)";
    return false;
  }
  *hash = line;
  return true;
}

// ---- Where the front may listen -----------------------------------------------------

bool IsLoopbackText(const std::string& address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

std::string CheckListen(const std::string& address, bool havePassword) {
  // An empty result means the listen is accepted; otherwise the result is the message to show.
  if (havePassword || IsLoopbackText(address)) return "";
  return "listening on " + address +
         " reaches beyond this machine: give --password-file (make one with --hash-password), or listen on "
         "127.0.0.1";
}

// ---- Cookies and sessions -------------------------------------------------------------

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // Pairs without '=' are skipped. Leading spaces on the pair and trailing spaces on key and
    // value are trimmed, and the first pair with the name wins.
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != name) continue;
    std::string_view value = pair.substr(eq + 1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    // One pair of surrounding double quotes is removed, so name="abc" gives abc.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return "";
}

std::string SessionCookieHeader(const std::string& token, bool secure) {
  std::string out = std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
  // An empty token makes a deleting cookie: Max-Age=0 has the browser drop it at once.
  if (token.empty()) out += "; Max-Age=0";
  if (secure) out += "; Secure";
  return out;
}

std::string RandomToken() {
  unsigned char bytes[32];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop continues until all
    // 32 are filled. The 32 bytes become 64 lowercase hex characters.
    const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string SessionStore::Create(Clock::time_point now) {
  // The token is made before taking the lock, so the system call never runs under it. A throw here
  // leaves the store untouched.
  std::string token = RandomToken();
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired sessions go whenever a new one comes, so the store stays small.
  for (auto it = expiry_.begin(); it != expiry_.end();)
    it = it->second <= now ? expiry_.erase(it) : std::next(it);
  // An expiry equal to now already counts as expired in both Create and Valid.
  expiry_[token] = now + kSessionLife;
  return token;
}

bool SessionStore::Valid(const std::string& token, Clock::time_point now) {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = expiry_.find(token);
  if (it == expiry_.end()) return false;
  if (it->second <= now) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

void SessionStore::Remove(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  expiry_.erase(token);
}

// ---- Login rate limit ---------------------------------------------------------------------

void LoginLimiter::Forget(std::vector<Clock::time_point>* failures, Clock::time_point now) {
  // A failure ages out once kWindow has passed, exactly at t + kWindow.
  failures->erase(std::remove_if(failures->begin(), failures->end(),
                                 [&](Clock::time_point t) { return t + kWindow <= now; }),
                  failures->end());
}

bool LoginLimiter::Allowed(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = failures_.find(client);
  if (it == failures_.end()) return true;
  Forget(&it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return true;
  }
  // Login stays allowed while fewer than kMaxFailures failures fall inside the window. Allowed
  // only reads; Failed records an attempt.
  return static_cast<int>(it->second.size()) < kMaxFailures;
}

void LoginLimiter::Failed(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& failures = failures_[client];
  Forget(&failures, now);
  failures.push_back(now);
}

// ---- Origin and Host ------------------------------------------------------------------------

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Characters pass through unsigned char before tolower, which takes only values
           // representable as unsigned char, or EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port"; empty when
// the text is none of those.
std::string_view HostPart(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    // An unclosed bracket, or anything but ':' after ']', yields empty.
    if (close == std::string_view::npos) return {};
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    return host.substr(1, close - 1);
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // "host:80" gives host, and "host:" gives empty. An unbracketed IPv6 address such as "::1"
    // also gives empty, since its port part is not all digits.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
    return host.substr(0, colon);
  }
  return host;
}

}  // namespace

bool HostAllowed(std::string_view host, const std::vector<std::string>& names) {
  const std::string_view name = HostPart(host);
  if (name.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(name), ec);
  // Any literal IP address, v4 or v6, is accepted whatever its value.
  if (!ec) return true;
  if (EqualNoCase(name, "localhost")) return true;
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return !n.empty() && EqualNoCase(n, name); });
}

bool OriginAllowed(std::string_view origin, std::string_view host, std::string_view scheme) {
  // A request without an Origin header passes.
  if (origin.empty()) return true;
  const std::string expected = std::string(scheme) + "://" + std::string(host);
  return EqualNoCase(origin, expected);
}

}  // namespace ombrix::web
