// Pieces the benchmarks share: timing summaries, child processes, the
// Python side of a measurement and a line client for the SCPI server.
// Header only, for programs that print a table and exit, so a failure ends
// the program with a message.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace ombrix::bench {

using Clock = std::chrono::steady_clock;

inline double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

[[noreturn]] inline void Die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

struct Stats {
  double median, p99;
};

inline Stats Summarise(std::vector<double> v) {
  if (v.empty()) return {-1, -1};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// A program built beside the running one.
inline std::string Beside(const char* name) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Die("cannot tell where this program is");
  return std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / name;
}

// A loopback port free now; a server binds it a moment later.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    Die("no free loopback port");
  close(fd);
  return ntohs(address.sin_port);
}

// Runs a program to its end, its output thrown away; false unless it exits
// with 0.
inline bool RunProcess(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a Python script with Debian's python3 on the package in the source
// tree and this build's libombrix; returns its standard output's lines.
// The script times its own loop, so that the interpreter's start does not
// count.
inline std::vector<std::string> RunPython(const char* script, const std::vector<std::string>& args,
                                          const char* library, const char* packageDir) {
  setenv("OMBRIX_LIBRARY", library, 1);
  setenv("PYTHONPATH", packageDir, 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  char scriptPath[] = "/tmp/ombrix-bench-py-XXXXXX";
  const int fd = mkstemp(scriptPath);
  const auto length = static_cast<ssize_t>(std::strlen(script));
  if (fd < 0 || write(fd, script, static_cast<std::size_t>(length)) != length)
    Die("cannot write the Python script");
  close(fd);
  std::string command = std::string("/usr/bin/python3 ") + scriptPath;
  for (const std::string& arg : args) command += " '" + arg + "'";
  std::vector<std::string> lines;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) lines.emplace_back(line);
    pclose(pipe);
  }
  unlink(scriptPath);
  return lines;
}

// A bare TCP client of a line server: one line out, one reply line back.
class LineClient {
 public:
  explicit LineClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("connect");
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~LineClient() { close(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  std::string Ask(const std::string& line) {
    const std::string out = line + "\n";
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) Die("send");
    for (;;) {
      const std::size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string reply = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return reply;
      }
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) Die("the server closed the connection");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace ombrix::bench
