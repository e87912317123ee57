// ombrixd: one Ombrix-5 on one port, served to SCPI clients over TCP.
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

#include "Commands.h"
#include "Instrument.h"
#include "Options.h"
#include "PanelSettings.h"
#include "Server.h"
#include "SetupStore.h"
#include "StateSaver.h"
#include "Supervisor.h"
#include "SupervisorBackend.h"

using namespace ombrix;

namespace {

std::mutex logMutex;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  std::fprintf(stderr, "ombrixd: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The setup kept from the last run; the defaults when there is none yet.
// A file that is there but cannot be used stops the start: it may hold the
// only copy of someone's setup, and it is never overwritten silently.
bool LoadState(const std::string& path, model::Setup* setup, std::string* error) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    *setup = model::Setup();
    return true;
  }
  try {
    *setup = model::LoadSetupFile(path);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  const std::string complaint = model::Validate(*setup);
  if (!complaint.empty()) {
    *error = path + ": " + complaint;
    return false;
  }
  return true;
}

const char* StateName(handle::Supervisor::State state) {
  switch (state) {
    case handle::Supervisor::State::kAbsent:
      return "absent";
    case handle::Supervisor::State::kConfiguring:
      return "recognised, loading the FPGA and sending the setup";
    default:
      return "online";
  }
}

int Serve(const server::Config& config) {
  server::ServerOptions serverOptions;
  std::string error;
  if (!server::NetworkOptions(config, &serverOptions, &error)) {
    Log(error);
    return 2;
  }

  // The panel's settings give the FPGA image's name and the ports' device
  // paths, as they do for the panel itself.
  const std::string settingsPath = model::PanelSettingsPath();
  model::PanelSettings panel;
  try {
    panel = model::ReadPanelSettings(settingsPath);
  } catch (const std::exception& e) {
    Log(std::string(e.what()) + " (the panel's defaults are used)");
  }
  model::ApplyDevicePaths(panel);
  const std::string exe = model::ExecutablePath();
  const std::string cfgFile =
      !config.cfgFile.empty()
          ? config.cfgFile
          : model::ResolveCfgFile(panel.cfgFile, settingsPath, FolderOf(FolderOf(exe)) + "/share/ombrix");

  const std::string statePath =
      !config.state.empty()
          ? config.state
          : server::DefaultStatePath(config.port, std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  if (statePath.empty()) {
    Log("no place for the state file: set HOME or XDG_STATE_HOME, or name one with --state");
    return 2;
  }
  model::Setup initial;
  if (!LoadState(statePath, &initial, &error)) {
    Log("the state file cannot be used: " + error + ". Repair or move it, or name another with --state.");
    return 1;
  }

  std::unique_ptr<device::Instrument> instrument = device::Instrument::Create(config.port, &error);
  if (!instrument) {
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
  serverOptions.stopFd = signalFd;
  serverOptions.log = Log;

  handle::StateSaver saver(statePath, Log);
  handle::Supervisor::Options supervisorOptions;
  supervisorOptions.cfgFile = cfgFile;
  supervisorOptions.persist = [&saver](const model::Setup& setup) { saver.Save(setup); };
  supervisorOptions.statusChanged = [](const handle::Supervisor::Status& status) {
    std::string line = std::string("instrument ") + StateName(status.state);
    if (!status.info.empty() && status.state != handle::Supervisor::State::kAbsent)
      line += ": " + status.info;
    if (!status.message.empty()) line += " (" + status.message + ")";
    Log(line);
  };
  handle::Supervisor supervisor(std::make_unique<handle::Generator>(std::move(instrument)), initial,
                                supervisorOptions);
  server::SupervisorBackend backend(supervisor, model::SetupStore::Default());
  scpi::Interpreter interpreter(backend, OMBRIX_VERSION);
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

  std::thread poller([&supervisor] { supervisor.Run(); });
  server.Run();
  supervisor.Stop();
  poller.join();
  close(signalFd);
  if (!saver.Flush(supervisor.Current())) return 1;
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
