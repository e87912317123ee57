// Pieces the benchmarks share: timing summaries, child processes (the
// simulator and ombrixd as programs), the Python side of a measurement and
// a line client for the SCPI server.
// Header only, for programs that print a table and exit, so a failure ends
// the program with a message.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// A scratch folder, removed with everything in it when destroyed.
class Scratch {
 public:
  explicit Scratch(const char* name) {
    std::string path = std::string("/tmp/ombrix-bench-") + name + "-XXXXXX";
    if (!mkdtemp(path.data())) Die("cannot make a scratch folder");
    dir_ = path;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& Dir() const { return dir_; }
  // Writes `bytes` to `name` in the folder; returns its path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  std::string dir_;
};

// A program running as a child of this one until destroyed: its standard
// input and output are pipes to this process, its standard error goes to
// `errorFile` (inherited when empty), `env` adds to or replaces variables of
// this process's environment. It gets SIGTERM when this process ends, so
// that a benchmark that fails (exit() runs no destructors) leaves no server
// polling a pseudo-terminal the next simulator may get.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
        const std::string& errorFile = "")
      : program_(args.at(0)) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    const int err =
        errorFile.empty() ? -1 : open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      // Only calls that are safe after fork() in a threaded process.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (err >= 0) dup2(err, STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err >= 0) close(err);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    close(input_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t Pid() const { return pid_; }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Die("write to a child");
  }
  // The next line it prints, without its newline; ends the benchmark when
  // none comes within `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{output_, POLLIN, 0};
      char buffer[65536];
      ssize_t n = 0;
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 ||
          (n = read(output_, buffer, sizeof buffer)) <= 0)
        Die("no line from " + program_ + " in time; it said: " + pending_);
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string program_;
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string pending_;
};

// A small FPGA image, so that a paced start uploads in milliseconds rather
// than the 6 s the full 64 KiB take at 115200 baud.
inline const std::vector<uint8_t>& SmallImage() {
  static const std::vector<uint8_t> image(400, 0x5A);
  return image;
}

// The ombrix-sim program (beside this one) on `link`, expecting the FPGA
// image in the file `image`, paced at `baud` (0: not paced): an instrument
// in a process of its own, as a real one is outside the client's.
class SimProgram {
 public:
  SimProgram(const std::string& link, const std::string& image, uint32_t baud)
      : child_(Args(link, image, baud)) {
    while (child_.ReadLine().rfind("link ", 0) != 0) {
    }
  }

 private:
  static std::vector<std::string> Args(const std::string& link, const std::string& image, uint32_t baud) {
    std::vector<std::string> args = {Beside("ombrix-sim"), "--link", link, "--fpga", image};
    if (baud != 0) args.insert(args.end(), {"--baud", std::to_string(baud)});
    return args;
  }
  Child child_;
};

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

// A set that answers once the write is done: "<header> t;*OPC?".
inline std::string SetLine(const char* header, int i) {
  char line[96];
  std::snprintf(line, sizeof line, "%s %.2fUS;*OPC?", header, 1 + (i & 0x3FF) * 0.01);
  return line;
}

// The ombrixd program (beside this one) serving the instrument on `link`
// on a free loopback port, its state, settings and log (ombrixd.log) in
// `dir`, uploading the FPGA image in the file `image`; ready once it says
// the instrument is online. It leaves the machine's portmapper alone.
class OmbrixdProgram {
 public:
  OmbrixdProgram(const std::string& dir, const std::string& link, const std::string& image)
      : child_({Beside("ombrixd"), "--port", link, "--listen", "127.0.0.1:0", "--state", dir + "/state.ini",
                "--cfg-file", image, "--portmap", "none", "--http", "127.0.0.1:0"},
               {{"XDG_CONFIG_HOME", dir + "/config"}, {"XDG_STATE_HOME", dir + "/state"}},
               dir + "/ombrixd.log") {
    std::string line;
    while ((line = child_.ReadLine()).rfind("listening on ", 0) != 0) {
    }
    const std::size_t space = line.find(' ', 13);
    const std::size_t colon = line.rfind(':', space);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
    if (port_ == 0) Die("ombrixd said " + line);
    LineClient probe(port_);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (probe.Ask("SYST:CONN?") != "1") {
      if (Clock::now() > deadline)
        Die("ombrixd did not bring the instrument online (see " + dir + "/ombrixd.log)");
      usleep(10000);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  Child child_;
  uint16_t port_ = 0;
};

}  // namespace ombrix::bench
