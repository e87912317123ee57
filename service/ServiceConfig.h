// What an instrument service is made from: one struct, filled by each
// server from its own options, turned into a service by one factory
// (InstrumentService::Create), which applies every policy in one place.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ombrix::service {

enum class LogLevel { kInfo, kWarning, kError };

struct ServiceConfig {
  // "COM1".."COM4", "USB1".."USB4" or an absolute device path.
  std::string port;
  // The FPGA image. "" looks up the panel's image name (its settings file's
  // CfgFile, "Ombrix.fpga" by default) as the panel does: in the current
  // folder, beside the panel's settings, then in the data folder, afresh at
  // each load.
  std::string cfgFile;
  // The state file that keeps the setup between runs. "" puts it at
  // StatePath(stateName) ($XDG_STATE_HOME/Ombrix/<stateName>.ini).
  std::string stateFile;
  // The file's name when stateFile is "": a name the server makes from the
  // port or the device ("ombrixd-ttyS0", "tango/ombrix-5-1").
  std::string stateName;
  // false: keep no state file (tests, a server whose setup lives elsewhere).
  bool keepState = true;
  std::chrono::milliseconds pollPeriod{300};
  // The FPGA takes register writes only a moment after its image.
  std::chrono::milliseconds settleAfterImage{100};
  // After an upload the instrument refused, the next try waits this long,
  // so that a broken image does not keep the line busy.
  std::chrono::milliseconds imageRetry{5000};
  // The installed data files; "" is model::DataDir() (compiled in,
  // OMBRIX_DATA_DIR overrides).
  std::string dataFolder;
  // Where the service tells what happens to the instrument and the state
  // file; from the worker thread or the state file's writer.
  std::function<void(LogLevel, const std::string&)> log;
};

}  // namespace ombrix::service
