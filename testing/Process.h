// Test helper: a program run as a process with pipes on its standard
// input, output and error; read with deadlines, never with sleeps. The
// destructor kills and reaps a process the test did not end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace ombrix::testing {

using namespace std::chrono_literals;

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `argv[0]` (a path) with the test's environment. `errFd` >= 0
  // becomes its standard error (a terminal, say) in place of a pipe.
  explicit Process(const std::vector<std::string>& argv, int errFd = -1) {
    signal(SIGPIPE, SIG_IGN);  // a program that died must fail the test, not kill it
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd >= 0 ? errFd : err[1], STDERR_FILENO);
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (errFd >= 0) {
      close(err_);
      err_ = -1;
    }
  }

  ~Process() {
    CloseInput();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Running() const { return pid_ > 0; }
  // False (and its input closed) when the process took not all of it.
  bool Write(const std::string& text) {
    if (in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size())) return true;
    CloseInput();
    return false;
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Reads until standard output holds `text` after what earlier calls
  // found (true), or the time is up or the output ended (false).
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_text_.find(text, seen_) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    seen_ = out_text_.find(text, seen_) + text.size();
    return true;
  }

  // Reads both outputs to their end and reaps the process: its exit status,
  // or -1 when it did not end in time or ended by a signal.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    CloseInput();
    while (ReadSome(deadline)) {
    }
    if (out_ >= 0 || err_ >= 0 || pid_ <= 0) return -1;  // not at the end of both
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }

 private:
  // One read from whichever output has data; false once both have ended or
  // the deadline has passed.
  bool ReadSome(Clock::time_point deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      int& fd = i == 0 ? out_ : err_;
      if (n <= 0) {
        close(fd);
        fd = -1;
      } else {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
  std::size_t seen_ = 0;
};

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on its standard input.
inline Ran RunProgram(const std::vector<std::string>& argv, const std::string& input = {},
                      std::chrono::milliseconds timeout = 20s) {
  Process process(argv);
  process.Write(input);
  const int status = process.Wait(timeout);
  return {status, process.Out(), process.Err()};
}

}  // namespace ombrix::testing
