#include "cli/Handlers.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "cli/DiagramModule.h"
#include "device/Instrument.h"
#include "handle/Generator.h"
#include "handle/ModeRule.h"
#include "handle/Ports.h"
#include "model/PanelSettings.h"
#include "model/Parameters.h"
#include "model/Setup.h"
#include "model/SetupStore.h"
#include "model/text/FileIo.h"

#ifndef OMBRIX_VERSION
#define OMBRIX_VERSION "unknown"
#endif

namespace ombrix::cli {

using handle::Generator;
using handle::Result;
using model::ParameterAt;

namespace {

constexpr char kProgram[] = "ombrixctl";
constexpr std::chrono::milliseconds kWatchPeriod{300};

std::string NameOf(int index) { return std::string(ParameterAt(index).name); }

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CurrentDirectory() {
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// The panel's settings as far as every command needs them: the device
// paths of its [Ports] section go into the environment (unless it names
// them already), so that a port name leads where it leads in the panel.
struct PanelPort {
  std::string port;
  std::string error;
};

PanelPort ReadPanelPort() {
  PanelPort result;
  try {
    const model::PanelSettings settings = model::ReadPanelSettings(model::PanelSettingsPath());
    model::ApplyDevicePaths(settings);
    result.port = settings.port;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

// The file that `word` names for `apply` and `diagram`: the word itself, or
// the file of the saved setup of that name. False with a message when it is
// neither.
bool SetupFileOf(const std::string& word, std::string* path, std::string* error) {
  if (SetupSourceOf(word, IsRegularFile(word)) == SetupSource::kFile) return *path = word, true;
  const std::string why = model::CheckSetupName(word);
  if (!why.empty()) {
    *error = "\"" + word + "\" is neither a setup file nor a setup name: " + why;
    return false;
  }
  const model::SetupStore store = model::SetupStore::Default();
  if (!store.Contains(word)) {
    *error = "no file and no saved setup named \"" + word + "\" (see ombrixctl setup list)";
    return false;
  }
  *path = store.PathOf(word);
  return true;
}

// What `apply` sends: the parameters a setup file or a saved setup names,
// read strictly (a refusal names the file, the line and the key).
bool ReadPatch(const std::string& word, model::SetupPatch* patch, std::string* error) {
  std::string path;
  if (!SetupFileOf(word, &path, error)) return false;
  try {
    *patch = model::LoadSetupPatch(path);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

// A whole setup for `diagram`: the safe setup with what the file or the
// saved setup names.
bool ReadSetup(const std::string& word, model::Setup* setup, std::string* error) {
  model::SetupPatch patch;
  if (!ReadPatch(word, &patch, error)) return false;
  *setup = patch.Over(model::Setup());
  return true;
}

// The setup the instrument holds now, read back from its registers; a
// failure, with its cause, is the command's.
bool ReadInForce(Context& context, Generator& generator, const std::string& what, model::Setup* setup,
                 int* status) {
  const Result result = generator.ReadBack(setup);
  if (result != Result::kOk) {
    *status = context.Fail(result, what + ": cannot read the instrument's setup: ", generator.LastError());
    return false;
  }
  // A mode register whose code names no source and output: no setup holds it.
  const std::string complaint = model::Validate(*setup);
  if (!complaint.empty()) {
    *status = context.Fail(kRefused, what + ": the instrument holds what no setup can: " + complaint);
    return false;
  }
  return true;
}

// Values as the instrument holds them (model::InForce): a time as its whole
// ticks, whatever the text it was given as.
void PrintValues(Context& context, const std::vector<std::pair<int, double>>& values) {
  for (const auto& [index, given] : values) {
    const double value = model::InForce(index, given);
    if (context.invocation.json) context.document[NameOf(index)] = ValueJson(index, value);
    if (context.Talks()) context.out << ValueLine(index, value) << "\n";
  }
}

// A checked setup name for the setup commands that take one.
bool CheckedName(Context& context, const std::string& name, bool mustExist, int* status) {
  const std::string why = model::CheckSetupName(name);
  if (!why.empty()) return *status = context.Fail(kUsage, why), false;
  if (mustExist && !model::SetupStore::Default().Contains(name)) {
    return *status = context.Fail(kUsage, "no saved setup named \"" + name + "\" (see ombrixctl setup list)"),
           false;
  }
  return true;
}

}  // namespace

// ---- Context --------------------------------------------------------------------

int Context::Fail(int status, const std::string& text) {
  err << kProgram << ": " << text << std::endl;
  if (invocation.json) {
    document["error"] = text;
    document["status"] = status;
  }
  return status;
}

int Context::Fail(Result result, const std::string& what, const std::string& text) {
  return Fail(StatusOf(result), what + FailureText(result, text));
}

void Context::Note(const std::string& text) { err << kProgram << ": " << text << std::endl; }

std::unique_ptr<Generator> Context::Open(int* status, bool waitForDevice) {
  const PanelPort panel = ReadPanelPort();
  std::string port, error;
  if (!ChoosePort(invocation, std::getenv("OMBRIX_PORT"), panel.port, panel.error, CurrentDirectory(), &port,
                  &error)) {
    *status = Fail(kUsage, error);
    return nullptr;
  }
  Result cause = Result::kOk;
  std::unique_ptr<Generator> generator = Generator::Open(port, &error, &cause);
  if (!generator) {
    // A device that is not there yet may come (or one the system refused
    // now may recover): the instrument handle keeps trying at every request.
    // A port that another program holds, or a file that is no serial
    // device, will not come by waiting.
    if (waitForDevice && (cause == Result::kNoDevice || cause == Result::kDevice)) {
      std::string ignored;
      std::unique_ptr<device::Instrument> instrument = device::Instrument::Create(port, &ignored);
      if (instrument) return std::make_unique<Generator>(std::move(instrument));
    }
    // An unknown port name is a usage error; any other cause means the port
    // cannot be opened.
    *status = Fail(cause == Result::kInvalid ? kUsage : kNoPort, error);
    return nullptr;
  }
  if (invocation.json) document["port"] = port;
  return generator;
}

// ---- Commands -------------------------------------------------------------------

int RunPorts(Context& context) {
  ReadPanelPort();
  std::vector<PortRow> rows;
  for (const handle::PortInfo& p : handle::ListPorts()) rows.push_back({p.name, p.device, p.available});
  if (context.invocation.json) context.document["ports"] = PortsJson(rows);
  if (context.Talks()) context.out << PortsText(rows);
  return kDone;
}

int RunInfo(Context& context) {
  int status = kDone;
  const std::unique_ptr<Generator> generator = context.Open(&status);
  if (!generator) return status;
  std::string text;
  const Result result = generator->Info(&text);
  if (result != Result::kOk) return context.Fail(result, "", generator->LastError());
  if (context.invocation.json) context.document["info"] = text;
  if (context.Talks()) context.out << text << "\n";
  return kDone;
}

int RunGet(Context& context) {
  std::vector<int> indexes;
  for (const std::string& name : context.invocation.args) {
    const std::optional<int> index = model::FindParameter(name);
    if (!index) {
      return context.Fail(kUsage,
                          "unknown parameter \"" + name + "\" (parameters: " + ParameterSummary() + ")");
    }
    indexes.push_back(*index);
  }
  if (indexes.empty()) {
    for (int i = 0; i < model::kParameterCount; ++i) indexes.push_back(i);
  }
  int status = kDone;
  const std::unique_ptr<Generator> generator = context.Open(&status);
  if (!generator) return status;
  for (int index : indexes) {
    double value = 0;
    const Result result = generator->Get(index, &value);
    if (result != Result::kOk) return context.Fail(result, NameOf(index) + ": ", generator->LastError());
    PrintValues(context, {{index, value}});
  }
  return kDone;
}

int RunSet(Context& context) {
  std::vector<Assignment> assignments;
  std::string error;
  if (!ParseAssignments(context.invocation.args, &assignments, &error)) return context.Fail(kUsage, error);

  int status = kDone;
  const std::unique_ptr<Generator> generator = context.Open(&status);
  if (!generator) return status;

  // A source or an output named alone keeps the other half of its mode
  // register, which only the instrument knows: read it back, and refuse
  // before anything goes out when the register cannot tell. A server knows
  // both halves and judges the change itself.
  std::vector<std::string> notes;
  for (int index : generator->IsRemote() ? std::vector<int>{} : LoneModeChanges(assignments)) {
    const int partner = handle::ModePartner(index);
    double other = 0;
    const Result result = generator->Get(partner, &other);
    if (result != Result::kOk) {
      return context.Fail(result, NameOf(index) + ": cannot read " + NameOf(partner) + " back to keep it: ",
                          generator->LastError());
    }
    for (const Assignment& a : assignments) {
      if (a.index != index) continue;
      handle::ModeVerdict verdict = handle::JudgeModeChange(index, a.value, other);
      if (verdict.refuse) return context.Fail(kUsage, verdict.message);
      if (!verdict.message.empty()) notes.push_back(std::move(verdict.message));
    }
  }
  for (const std::string& note : notes) context.Note(note);

  // Each register once, in the order its first parameter is named: the
  // parameters that share it (a channel's source and output, the switches)
  // go out together, so that one named with its partner is never judged
  // alone.
  std::vector<bool> sent(assignments.size(), false);
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (sent[i]) continue;
    const int32_t reg = model::RegisterOf(ParameterAt(assignments[i].index));
    std::vector<std::pair<int, double>> values;
    for (std::size_t j = i; j < assignments.size(); ++j) {
      if (model::RegisterOf(ParameterAt(assignments[j].index)) != reg) continue;
      values.emplace_back(assignments[j].index, assignments[j].value);
      sent[j] = true;
    }
    const Result result = generator->SetMany(values);
    if (result != Result::kOk)
      return context.Fail(result, NameOf(assignments[i].index) + ": ", generator->LastError());
    PrintValues(context, values);
  }
  return kDone;
}

int RunApply(Context& context) {
  const std::string& word = context.invocation.args[0];
  model::SetupPatch patch;
  std::string error;
  if (!ReadPatch(word, &patch, &error)) return context.Fail(kUsage, error);
  int status = kDone;
  const std::unique_ptr<Generator> generator = context.Open(&status);
  if (!generator) return status;
  int writes = 0;
  const Result result = generator->ApplyPatch(patch, &writes);
  if (result != Result::kOk) return context.Fail(result, "apply " + word + ": ", generator->LastError());
  if (context.invocation.json) {
    context.document["applied"] = word;
    context.document["writes"] = writes;
  }
  if (context.Talks())
    context.out << "Applied " << word << " (" << writes << (writes == 1 ? " write)\n" : " writes)\n");
  return kDone;
}

int RunSetupSave(Context& context) {
  const std::string& name = context.invocation.args[0];
  int status = kDone;
  if (!CheckedName(context, name, false, &status)) return status;
  model::Setup setup;
  std::string from;
  if (context.invocation.args.size() > 1 || context.invocation.panel) {
    try {
      if (context.invocation.args.size() > 1) {
        from = context.invocation.args[1];
        setup = model::LoadSetupFile(from);
      } else {
        from = model::PanelSettingsPath();
        if (!IsRegularFile(from)) {
          return context.Fail(kUsage, "the front panel has no settings file (" + from + ") to save");
        }
        setup = model::ReadPanelSettings(from).setup;
      }
    } catch (const std::exception& e) {
      return context.Fail(kUsage, e.what());
    }
    const std::string complaint = model::Validate(setup);
    if (!complaint.empty()) return context.Fail(kUsage, from + ": " + complaint);
  } else {
    const std::unique_ptr<Generator> generator = context.Open(&status);
    if (!generator) return status;
    if (!ReadInForce(context, *generator, "setup save " + name, &setup, &status)) return status;
    from = "the setup in force on " + generator->Port();
  }
  const model::SetupStore store = model::SetupStore::Default();
  try {
    store.Save(name, setup);
  } catch (const std::exception& e) {
    return context.Fail(kRefused, e.what());
  }
  if (context.invocation.json) {
    context.document["saved"] = name;
    context.document["path"] = store.PathOf(name);
  }
  if (context.Talks()) context.out << "Saved " << from << " as " << name << "\n";
  return kDone;
}

int RunSetupList(Context& context) {
  std::vector<std::string> names;
  try {
    names = model::SetupStore::Default().Names();
  } catch (const std::exception& e) {
    return context.Fail(kRefused, e.what());
  }
  Json list = Json::array();
  for (const std::string& name : names) {
    list.push_back(name);
    if (context.Talks()) context.out << name << "\n";
  }
  if (context.invocation.json) context.document["setups"] = std::move(list);
  return kDone;
}

int RunSetupShow(Context& context) {
  const std::string& name = context.invocation.args[0];
  int status = kDone;
  if (!CheckedName(context, name, true, &status)) return status;
  model::Setup setup;
  try {
    setup = model::SetupStore::Default().Recall(name);
  } catch (const std::exception& e) {
    return context.Fail(kUsage, e.what());
  }
  std::vector<std::pair<int, double>> values;
  for (int i = 0; i < model::kParameterCount; ++i) values.emplace_back(i, setup[i]);
  PrintValues(context, values);
  return kDone;
}

int RunSetupDelete(Context& context) {
  const std::string& name = context.invocation.args[0];
  int status = kDone;
  if (!CheckedName(context, name, true, &status)) return status;
  try {
    model::SetupStore::Default().Delete(name);
  } catch (const std::exception& e) {
    return context.Fail(kRefused, e.what());
  }
  if (context.invocation.json) context.document["deleted"] = name;
  if (context.Talks()) context.out << "Deleted " << name << "\n";
  return kDone;
}

int RunFpga(Context& context) {
  // A relative name is looked up as the panel looks up its image: in the
  // current folder, beside the panel's settings, then in the data folder.
  const std::string& name = context.invocation.args[0];
  const std::string settings = model::PanelSettingsPath();
  const std::string file = model::ResolveCfgFile(name, settings, model::DataDir());
  std::string image;
  try {
    if (!model::text::ReadWholeFile(file, &image))
      return context.Fail(kUsage,
                          model::CfgFileMissing(model::CfgFilePlaces(name, settings, model::DataDir())));
  } catch (const std::exception& e) {
    return context.Fail(kUsage, e.what());
  }
  // An empty upload would still unload the instrument's image.
  if (image.empty()) return context.Fail(kUsage, file + " is empty: no FPGA image");
  int status = kDone;
  const std::unique_ptr<Generator> generator = context.Open(&status);
  if (!generator) return status;

  const bool bar = context.errIsTerminal && context.Talks();
  std::string shown;
  const auto progress = [&](double fraction) {
    std::string line = ProgressBar(fraction);
    if (line == shown) return;
    shown = std::move(line);
    context.err << "\r" << shown << std::flush;
  };
  const Result result = bar ? generator->LoadFpgaSafe(image.data(), image.size(), progress)
                            : generator->LoadFpgaSafe(image.data(), image.size());
  if (bar) context.err << "\n";
  if (result != Result::kOk) return context.Fail(result, "fpga " + file + ": ", generator->LastError());
  if (context.invocation.json) {
    context.document["fpga"] = file;
    context.document["bytes"] = image.size();
  }
  if (context.Talks())
    context.out << "Loaded FPGA image " << file << " (" << image.size() << " bytes), the safe setup sent\n";
  return kDone;
}

namespace {

// Local time of day for people, UTC with milliseconds for scripts.
std::string TimeText(bool forScripts) {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  tm parts{};
  char text[40];
  if (!forScripts) {
    localtime_r(&seconds, &parts);
    strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
  }
  gmtime_r(&seconds, &parts);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char fraction[8];
  snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(ms));
  return std::string(text) + fraction;
}

// SIGINT and SIGTERM as a descriptor to wait on: the signals are blocked and
// read from it, so no handler runs and the loop ends between polls.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigprocmask(SIG_BLOCK, &set_, &old_);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~StopSignals() {
    if (fd_ >= 0) close(fd_);
    sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Waits until `deadline` or a stop signal; true for the signal.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready > 0) {
        // Taken from the queue, so that unblocking the signals again does
        // not deliver it after all.
        signalfd_siginfo info{};
        while (read(fd_, &info, sizeof info) > 0) {
        }
        return true;
      }
      if (ready == 0 || errno != EINTR) return false;
    }
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  int fd_ = -1;
};

}  // namespace

int RunWatch(Context& context) {
  // Blocked before the port opens, so that a Ctrl+C at any moment ends the
  // loop cleanly.
  const StopSignals stop;
  if (!stop.Valid())
    return context.Fail(kRefused, std::string("cannot wait for signals: ") + std::strerror(errno));
  int status = kDone;
  const std::unique_ptr<Generator> generator = context.Open(&status, true);
  if (!generator) return status;
  context.documentPrinted = true;  // one object per line instead

  WatchState last;
  bool first = true;
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + kWatchPeriod;
    WatchState now;
    now.answered = generator->Info(&now.info) == Result::kOk;
    now.recognised = now.answered && now.info.rfind(handle::kModelName, 0) == 0;
    if (!now.answered) {
      now.info.clear();
      now.error = generator->LastError();
    }
    if (first || !now.SameAs(last)) {
      if (context.invocation.json) {
        context.out << JsonLine(WatchJson(now, TimeText(true))) << std::endl;
      } else if (!context.invocation.quiet) {
        context.out << WatchText(now, TimeText(false)) << std::endl;
      }
      last = now;
      first = false;
    }
    if (stop.WaitUntil(next)) return kDone;
  }
}

namespace {

// Whether the folder that is to hold `file` is there: the picture goes only
// into a folder that exists, and none is made for it.
bool FolderExists(const std::string& file, std::string* error) {
  const std::size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return true;
  const std::string folder = slash == 0 ? "/" : file.substr(0, slash);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    *error = folder + ": " + std::strerror(errno) + " (the picture's folder is not made for it)";
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = folder + ": not a folder";
    return false;
  }
  return true;
}

}  // namespace

int RunDiagram(Context& context) {
  const std::string& file = context.invocation.output;
  if (file.empty())
    return context.Fail(kUsage, "diagram needs the picture's file: -o FILE.svg or -o FILE.png");
  std::string folderError;
  if (!FolderExists(file, &folderError)) return context.Fail(kUsage, "diagram: " + folderError);
  model::Setup setup;
  std::string what, error;
  if (!context.invocation.args.empty()) {
    what = context.invocation.args[0];
    if (!ReadSetup(what, &setup, &error)) return context.Fail(kUsage, error);
  } else {
    int status = kDone;
    const std::unique_ptr<Generator> generator = context.Open(&status);
    if (!generator) return status;
    if (!ReadInForce(context, *generator, "diagram", &setup, &status)) return status;
    what = "the setup in force on " + generator->Port();
  }
  bool unavailable = false;
  if (!RenderDiagram(setup, file, context.invocation.fromTicks, context.invocation.toTicks, &error,
                     &unavailable))
    return context.Fail(unavailable ? kRefused : kUsage, "diagram: " + error);
  if (context.invocation.json) context.document["diagram"] = file;
  if (context.Talks()) context.out << "Drew " << what << " into " << file << "\n";
  return kDone;
}

int RunHelp(Context& context) {
  context.documentPrinted = true;  // text only
  const std::vector<std::string>& args = context.invocation.args;
  if (args.empty()) {
    context.out << UsageText();
    return kDone;
  }
  std::size_t used = 0;
  const Command* command = FindCommand(args, &used);
  const std::string group = args.size() == 1 && command == nullptr ? GroupHelp(args[0]) : std::string();
  if (!group.empty()) {
    context.out << group;
    return kDone;
  }
  if (command == nullptr || used != args.size()) {
    std::string word = args[0];
    if (args.size() > 1) word += " " + args[1];
    return context.Fail(
        kUsage, "no command \"" + word + "\" (commands: " + [] {
          std::string list;
          for (const Command& c : Commands()) list += (list.empty() ? "" : ", ") + std::string(c.name);
          return list;
        }() + ")");
  }
  context.out << CommandHelp(*command);
  return kDone;
}

// ---- The program ------------------------------------------------------------------

namespace {

int RunWords(const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
             bool errIsTerminal) {
  Context context{{}, out, err, errIsTerminal};
  std::string error;
  if (!ParseCommandLine(words, &context.invocation, &error)) {
    // Under --json even a bad command line answers with an object.
    for (const std::string& w : words) {
      if (w == "--") break;
      if (w == "--json") context.invocation.json = true;
    }
    const int status = context.Fail(kUsage, error);
    if (context.invocation.json) out << JsonLine(context.document) << "\n";
    return status;
  }
  const Invocation& inv = context.invocation;
  if (inv.version) {
    out << kProgram << " " << OMBRIX_VERSION << "\n";
    return kDone;
  }
  if (inv.help) {
    out << (inv.command != nullptr ? CommandHelp(*inv.command) : UsageText());
    return kDone;
  }
  int status = kRefused;
  try {
    status = inv.command->run(context);
  } catch (const std::exception& e) {
    status = context.Fail(kRefused, e.what());
  }
  if (inv.json && !context.documentPrinted) out << JsonLine(context.document) << "\n";
  return status;
}

}  // namespace

int Main(const std::vector<std::string>& words, std::ostream& out, std::ostream& err, bool errIsTerminal) {
  const int status = RunWords(words, out, err, errIsTerminal);
  // Output that never arrived (a full disk, a closed pipe) is a failure: a
  // script must not take an empty file for the answer.
  errno = 0;
  if (out.flush()) return status;
  err << kProgram << ": cannot write the output" << (errno ? std::string(": ") + std::strerror(errno) : "")
      << std::endl;
  return status == kDone ? kRefused : status;
}

}  // namespace ombrix::cli
