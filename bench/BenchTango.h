// OmbrixDS (beside the benchmark) in no-database mode on a loopback port,
// with one device on a given instrument, and a proxy to that device.
#pragma once

#include <tango.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"

namespace ombrix::bench {

class TangoServer {
 public:
  // keepState false runs it with no HOME and no XDG_STATE_HOME, so that it
  // keeps no state file.
  TangoServer(const std::string& dir, const std::string& link, const std::string& image, bool keepState) {
    port_ = FreePort();
    const std::string props = dir + "/bench.res";
    std::ofstream(props) << "OmbrixDS/bench/DEVICE/Ombrix5: \"bench/ombrix/1\"\n"
                         << "bench/ombrix/1->Port: \"" << link << "\"\n"
                         << "bench/ombrix/1->CfgFile: \"" << image << "\"\n";
    int out[2];
    if (pipe(out) != 0) Die("pipe");
    const std::string program = Beside("OmbrixDS");
    const std::string endpoint = "giop:tcp:127.0.0.1:" + std::to_string(port_);
    const std::string file = "-file=" + props;
    const std::string home = dir;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A benchmark that fails ends with exit(), running no destructors: the
      // server must not outlive it, or it would go on polling its port's
      // device path, which the next simulator may get.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      if (keepState) {
        setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
        setenv("HOME", home.c_str(), 1);
      } else {
        unsetenv("XDG_STATE_HOME");
        unsetenv("HOME");
      }
      setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      execl(program.c_str(), program.c_str(), "bench", "-ORBendPoint", endpoint.c_str(), file.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // Ready once it says so.
    FILE* lines = fdopen(out[0], "r");
    char line[512];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, lines) != nullptr)
      ready = std::strncmp(line, "Ready to accept request", 23) == 0;
    if (!ready) Die("OmbrixDS did not start");
    // The rest of its output is not needed, but must not fill the pipe.
    drain_ = std::thread([lines] {
      char rest[512];
      while (std::fgets(rest, sizeof rest, lines) != nullptr) {
      }
      std::fclose(lines);
    });
    std::string device = "tango://127.0.0.1:" + std::to_string(port_) + "/bench/ombrix/1#dbase=no";
    proxy_ = std::make_unique<Tango::DeviceProxy>(device);
    // Recognition, FPGA upload and send-all take a moment after start.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (proxy_->state() != Tango::ON) {
      if (Clock::now() > deadline) Die("the server did not recognise the instrument: " + proxy_->status());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TangoServer() {
    proxy_.reset();
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    drain_.join();
  }
  TangoServer(const TangoServer&) = delete;
  TangoServer& operator=(const TangoServer&) = delete;

  Tango::DeviceProxy& proxy() { return *proxy_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::thread drain_;
  std::unique_ptr<Tango::DeviceProxy> proxy_;
};

}  // namespace ombrix::bench
