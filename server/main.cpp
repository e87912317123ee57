// ombrixd: one Ombrix-5 on one port, served to SCPI clients over TCP, over
// the instrument service that owns the port and the state file.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/SetupStore.h"
#include "server/Commands.h"
#include "server/Options.h"
#include "server/Server.h"
#include "server/ServiceBackend.h"
#include "service/InstrumentService.h"

using namespace ombrix;

namespace {

std::mutex logMutex;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  std::fprintf(stderr, "ombrixd: %s\n", line.c_str());
  std::fflush(stderr);
}

const char* LevelWord(service::LogLevel level) {
  return level == service::LogLevel::kError     ? "error: "
         : level == service::LogLevel::kWarning ? "warning: "
                                                : "";
}

int Serve(const server::Config& config) {
  server::ServerOptions serverOptions;
  std::string error;
  if (!server::NetworkOptions(config, &serverOptions, &error)) {
    Log(error);
    return 2;
  }

  // Signals arrive through a descriptor the network loop watches; they are
  // blocked before any thread starts, so that every thread inherits that.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    Log(std::string("signalfd: ") + std::strerror(errno));
    return 1;
  }
  service::ServiceConfig serviceConfig;
  serviceConfig.port = config.port;
  serviceConfig.cfgFile = config.cfgFile;
  serviceConfig.stateFile = config.state;
  const std::string stateName = server::StateFileName(config.port);
  serviceConfig.stateName = stateName.substr(0, stateName.size() - 4);  // without ".ini"
  serviceConfig.log = [](service::LogLevel level, const std::string& text) {
    Log(std::string(LevelWord(level)) + text);
  };
  handle::Result cause = handle::Result::kOk;
  std::unique_ptr<service::InstrumentService> instrument =
      service::InstrumentService::Create(serviceConfig, &error, &cause);
  if (!instrument) {
    Log(error);
    // Another program owns the port, or another server the state file:
    // told apart from a mistake in the options.
    if (cause == handle::Result::kPortBusy || cause == handle::Result::kBusy) return 3;
    return cause == handle::Result::kInvalid || cause == handle::Result::kNotSerial ? 2 : 1;
  }
  const std::string statePath = instrument->Config().stateFile;
  const std::string cfgFile = instrument->Config().cfgFile;

  serverOptions.stopFd = signalFd;
  serverOptions.log = Log;

  server::ServiceBackend backend(*instrument, model::SetupStore::Default());
  server::Interpreter interpreter(backend, OMBRIX_VERSION);
  server::Server server(serverOptions, interpreter);
  if (!server.Open(&error)) {
    Log(error);
    return 1;
  }
  std::string addresses;
  for (const std::string& address : server.Addresses())
    addresses += (addresses.empty() ? "" : ", ") + address;
  std::printf("ombrixd %s: instrument on %s, state in %s, FPGA image %s\n", OMBRIX_VERSION,
              config.port.c_str(), statePath.c_str(), cfgFile.c_str());
  std::printf("listening on %s (clients: %s)\n", addresses.c_str(), serverOptions.allow.Text().c_str());
  std::fflush(stdout);

  server.Run();
  close(signalFd);
  const bool saved = instrument->Flush();
  instrument.reset();
  if (!saved) return 1;
  Log("stopped; state saved in " + statePath);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  server::Config config;
  std::string error;
  if (!server::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &config, &error)) {
    std::fprintf(stderr, "ombrixd: %s\n\n%s", error.c_str(), server::kUsage);
    return 2;
  }
  if (config.help) {
    std::fputs(server::kUsage, stdout);
    return 0;
  }
  if (config.version) {
    std::printf("ombrixd %s\n", OMBRIX_VERSION);
    return 0;
  }
  return Serve(config);
}
