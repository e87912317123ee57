/*
 * Tests the security helpers with tables of cases, each row checked the same way and named in the
 * failure message by its input. Password hashing is checked end to end: a hash verifies its
 * password, the command line reads and refuses input, and the password file is read back. The pure
 * checks are covered as well: loopback listening, the cookie helpers, session expiry, the login
 * limit, and the Host and Origin rules. Times are built from a default `Clock::time_point` plus
 * offsets, so no test waits.
 */
#include "web/Security.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/ScratchFolder.h"

namespace ombrix::web {
namespace {

// Hashing the same password twice must give different hashes because each call draws a fresh salt.
// A near miss, an empty password, text that is not a hash and an empty hash must all fail
// verification.
TEST(Passwords, HashVerifyAndTheCommand) {
  const std::string hash = HashPassword("correct horse");
  EXPECT_EQ(hash[0], '$');
  EXPECT_NE(hash, HashPassword("correct horse")) << "a fresh salt each time";
  EXPECT_TRUE(VerifyPassword("correct horse", hash));
  EXPECT_FALSE(VerifyPassword("correct hors", hash));
  EXPECT_FALSE(VerifyPassword("", hash));
  EXPECT_FALSE(VerifyPassword("x", "not a hash"));
  EXPECT_FALSE(VerifyPassword("x", ""));

  // `complaint` is a substring that `err` must contain. For the rows that succeed it is "", which
  // `find` always locates at 0, so those rows only check that `err` stays empty.
  const struct {
    const char* input;
    int status;
    const char* complaint;
  } cases[] = {
      {"secret\n", 0, ""}, {"secret\r\n", 0, ""}, {"secret", 0, ""},
      {"\n", 1, "blank"},  {"   \n", 1, "blank"}, {"", 1, "no password"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out, err;
    EXPECT_EQ(HashPasswordCommand(in, out, err), c.status) << c.input;
    EXPECT_NE(err.str().find(c.complaint), std::string::npos) << err.str();
    if (c.status == 0) {
      // The command prints the hash followed by a line feed, so dropping the last character leaves
      // the bare hash.
      EXPECT_TRUE(VerifyPassword("secret", out.str().substr(0, out.str().size() - 1))) << out.str();
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(out.str(), "");
    }
  }
}

// A trailing space and a CRLF after the hash are accepted. Text starting with "$" but too short,
// plain text and an empty file are refused. For every refused row the file's text must not appear
// in the error message.
TEST(Passwords, PasswordFileHoldsOneHashAndIsNeverQuoted) {
  testing::ScratchFolder dir;
  const std::string path = dir.path() + "/password";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {HashPassword("pw") + "\n", true},
      {HashPassword("pw") + " \r\n", true},
      {"hunter2\n", false},
      {"$6\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A temporary stream rewrites the file for each row and closes it at the end of the statement,
    // so `ReadPasswordFile` sees the new text.
    std::ofstream(path) << c.text;
    std::string hash, error;
    EXPECT_EQ(ReadPasswordFile(path, &hash, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(VerifyPassword("pw", hash));
    } else {
      EXPECT_EQ(error.find("hunter2"), std::string::npos) << "a secret in a message: " << error;
    }
  }
  std::string hash, error;
  // A file that does not exist is reported as "cannot read".
  EXPECT_FALSE(ReadPasswordFile(dir.path() + "/none", &hash, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(Security, ListeningBeyondLoopbackNeedsAPassword) {
  const struct {
    const char* address;
    bool password;
    bool ok;
  } cases[] = {
      {"127.0.0.1", false, true},        {"127.8.9.1", false, true},  {"::1", false, true},
      {"::ffff:127.0.0.1", false, true}, {"0.0.0.0", false, false},   {"::", false, false},
      {"192.168.1.7", false, false},     {"192.168.1.7", true, true}, {"not an address", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckListen(c.address, c.password).empty(), c.ok) << c.address;
}

TEST(Security, CookiesAndSessions) {
  EXPECT_EQ(CookieValue("a=1; ombrix_session=abc; b=2", "ombrix_session"), "abc");
  EXPECT_EQ(CookieValue("ombrix_session=\"q\"", "ombrix_session"), "q");
  EXPECT_EQ(CookieValue("xombrix_session=abc", "ombrix_session"), "");
  EXPECT_EQ(CookieValue("", "ombrix_session"), "");
  EXPECT_EQ(SessionCookieHeader("t", false), "ombrix_session=t; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionCookieHeader("", true),
            "ombrix_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");

  SessionStore store;
  // The clock's epoch serves as a fixed start, so the expiry bounds can be tested to the second.
  const Clock::time_point t0{};
  const std::string a = store.Create(t0);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, store.Create(t0));
  EXPECT_TRUE(store.Valid(a, t0 + kSessionLife - std::chrono::seconds(1)));
  EXPECT_FALSE(store.Valid(a, t0 + kSessionLife));
  // At this point `a` has already been found expired, so even asking at `t0` fails: that check
  // erased the entry.
  EXPECT_FALSE(store.Valid(a, t0)) << "an expired session is gone";
  const std::string b = store.Create(t0);
  store.Remove(b);
  EXPECT_FALSE(store.Valid(b, t0));
  EXPECT_FALSE(store.Valid("", t0));
}

TEST(Security, LoginsAreLimitedPerClientWithinTheWindow) {
  LoginLimiter limiter;
  const Clock::time_point t0{};
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    // Five failures are recorded at seconds 0..4. At second 10 all five are inside the window, so
    // the client is refused. At second 60 the failure from second 0 is exactly one window old and
    // no longer counts, which leaves four.
    EXPECT_TRUE(limiter.Allowed("10.0.0.1", t0 + std::chrono::seconds(i)));
    limiter.Failed("10.0.0.1", t0 + std::chrono::seconds(i));
  }
  EXPECT_FALSE(limiter.Allowed("10.0.0.1", t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(limiter.Allowed("10.0.0.2", t0 + std::chrono::seconds(10))) << "others are not held";
  EXPECT_TRUE(limiter.Allowed("10.0.0.1", t0 + LoginLimiter::kWindow))
      << "the oldest failure left the window";
}

TEST(Security, HostAndOriginChecks) {
  // Host names match without regard to case, and any port is allowed. An unclosed IPv6 bracket, a
  // non-numeric port or an empty port after the colon are refused.
  const std::vector<std::string> names = {"bench-7"};
  const struct {
    const char* host;
    bool ok;
  } hosts[] = {
      {"127.0.0.1:8080", true}, {"[::1]:8080", true},   {"localhost", true},     {"LOCALHOST:1", true},
      {"bench-7:80", true},     {"Bench-7", true},      {"evil.example", false}, {"", false},
      {"[::1", false},          {"127.0.0.1:x", false}, {"bench-7:", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(HostAllowed(c.host, names), c.ok) << c.host;

  // A missing Origin passes. A different scheme, a different host or port, and the literal "null"
  // that browsers send for opaque origins all fail.
  const struct {
    const char* origin;
    const char* host;
    const char* scheme;
    bool ok;
  } origins[] = {
      {"", "127.0.0.1:8080", "http", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "http", true},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", "http", false},
      {"http://evil.example", "127.0.0.1:8080", "http", false},
      {"null", "127.0.0.1:8080", "http", false},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", "http", false},
  };
  for (const auto& c : origins) EXPECT_EQ(OriginAllowed(c.origin, c.host, c.scheme), c.ok) << c.origin;
}

}  // namespace
}  // namespace ombrix::web
