// The commands of ombrixctl at work: each handler checks its arguments,
// then opens the port and talks to the instrument through a
// handle::Generator. Main runs one command line and returns its exit
// status; the program's main only hands it the words and the streams.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/Output.h"

namespace ombrix::handle {
class Generator;
enum class Result : int;
}  // namespace ombrix::handle

namespace ombrix::cli {

struct Context {
  Invocation invocation;
  std::ostream& out;
  std::ostream& err;
  bool errIsTerminal = false;
  // Under --json: the one object printed on standard output at the end.
  Json document = Json::object();
  bool documentPrinted = false;  // a command that prints its own lines (watch)

  // "ombrixctl: <text>" on standard error, and under --json the text and
  // the status in the document. Returns `status`.
  int Fail(int status, const std::string& text);
  // A failed handle call: the status and the message come from its cause
  // (StatusOf, FailureText); `what` goes before the message ("delayA: ").
  int Fail(handle::Result result, const std::string& what, const std::string& text);
  // "ombrixctl: <text>" on standard error; the command goes on.
  void Note(const std::string& text);
  // Text for people, unless --json or --quiet.
  bool Talks() const { return !invocation.json && !invocation.quiet; }

  // Opens the instrument on the chosen port. On failure returns nullptr and
  // sets *status (kUsage: no port or an unknown port name; kNoPort: the
  // port cannot be opened, with the device and the cause). With
  // `waitForDevice` a device that is not there now is no failure (nor one
  // the system refused for another reason): the handle keeps trying to open
  // it at every request. One that another program holds, or that is no
  // serial device, still is.
  std::unique_ptr<handle::Generator> Open(int* status, bool waitForDevice = false);
};

int RunPorts(Context& context);
int RunInfo(Context& context);
int RunGet(Context& context);
int RunSet(Context& context);
int RunApply(Context& context);
int RunSetupSave(Context& context);
int RunSetupList(Context& context);
int RunSetupShow(Context& context);
int RunSetupDelete(Context& context);
int RunFpga(Context& context);
int RunWatch(Context& context);
int RunDiagram(Context& context);
int RunHelp(Context& context);

// Runs one command line (the words after the program name).
int Main(const std::vector<std::string>& words, std::ostream& out, std::ostream& err, bool errIsTerminal);

}  // namespace ombrix::cli
