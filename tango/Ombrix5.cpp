#include "tango/Ombrix5.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "model/PanelSettings.h"
#include "model/SetupStore.h"
#include "service/StateFile.h"

namespace ombrix::tango {
namespace {

constexpr long kDefaultPollPeriodMs = 300;
constexpr long kMinPollPeriodMs = 10;
constexpr long kMaxPollPeriodMs = 60000;
// The device property that keeps the setup in a Tango database: the lines
// of a setup file.
constexpr char kSetupProperty[] = "Setup";

// How long the setup's changes pause before it is written to the database.
constexpr std::chrono::milliseconds kStoreAfter{200};

// A line on standard error in one write: the lines of several devices'
// service threads and of Tango's threads come out whole, never mixed
// within a line (a pipe keeps a write of up to PIPE_BUF bytes whole).
void WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

struct timeval Now() {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  return now;
}

Tango::DevState ToTango(DeviceState state) {
  switch (state) {
    case DeviceState::kOn:
      return Tango::ON;
    case DeviceState::kFault:
      return Tango::FAULT;
    case DeviceState::kInit:
      return Tango::INIT;
  }
  return Tango::UNKNOWN;
}

// Runs f, turning the core's refusals and any other failure into a Tango
// exception from `origin`.
template <typename F>
auto Guarded(const char* origin, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Refusal& r) {
    Tango::Except::throw_exception(r.Reason(), r.what(), origin);
  } catch (const Tango::DevFailed&) {
    throw;
  } catch (const std::exception& e) {
    Tango::Except::throw_exception("Ombrix_Error", e.what(), origin);
  }
}

}  // namespace

Ombrix5::Ombrix5(Tango::DeviceClass* deviceClass, const char* name) : Tango::Device_5Impl(deviceClass, name) {
  init_device();
}

Ombrix5::~Ombrix5() { delete_device(); }

// ---- Life cycle --------------------------------------------------------------------------

void Ombrix5::Complain(const std::string& text) {
  ERROR_STREAM << text << std::endl;
  WriteLine(get_name() + ": " + text);
}

bool Ombrix5::UseDatabaseSetup() const { return Tango::Util::_UseDb && !Tango::Util::_FileDb; }

Core::Options Ombrix5::ReadProperties() {
  // The panel's settings name the devices behind the port names. Without a
  // CfgFile property the service looks for the panel's image as the panel
  // does. The port is the device's own: without one the device is in FAULT.
  try {
    model::PanelSettings panel = model::ReadPanelSettings(model::PanelSettingsPath());
    model::ApplyDevicePaths(panel);
  } catch (const std::exception& e) {
    Complain(std::string(e.what()) + "; the port names mean their usual devices");
  }
  Core::Options options;
  service::ServiceConfig& config = options.service;
  long pollPeriodMs = kDefaultPollPeriodMs;

  storedSetup_.clear();
  if (Tango::Util::_UseDb) {
    Tango::DbData data;
    data.emplace_back("Port");
    data.emplace_back("CfgFile");
    data.emplace_back("PollPeriodMs");
    if (UseDatabaseSetup()) data.emplace_back(kSetupProperty);
    get_db_device()->get_property(data);
    if (!data[0].is_empty()) data[0] >> config.port;
    if (!data[1].is_empty()) data[1] >> config.cfgFile;
    if (!data[2].is_empty()) {
      long value = 0;
      if ((data[2] >> value) && value >= kMinPollPeriodMs && value <= kMaxPollPeriodMs) {
        pollPeriodMs = value;
      } else {
        Complain("PollPeriodMs must be a whole number from " + std::to_string(kMinPollPeriodMs) + " to " +
                 std::to_string(kMaxPollPeriodMs) + "; polling every " +
                 std::to_string(kDefaultPollPeriodMs) + " ms");
      }
    }
    if (UseDatabaseSetup() && !data[3].is_empty()) {
      data[3] >> storedSetup_;
      try {
        options.initial = SetupFromLines(storedSetup_);
      } catch (const std::exception& e) {
        // Left as it is for a person to mend; the state file's setup is used.
        Complain(std::string(e.what()) + ": the setup starts from the state file");
        storedSetup_.clear();
      }
    }
  }
  config.pollPeriod = std::chrono::milliseconds(pollPeriodMs);
  config.stateName = StateName(get_name());
  if (service::StatePath(config.stateName).empty()) {
    Complain("Neither XDG_STATE_HOME nor HOME is set: the setup is kept " +
             std::string(UseDatabaseSetup() ? "in the Tango database only" : "nowhere"));
    config.keepState = false;
  }
  // From the service's threads: standard error only, a whole line in one
  // write from any thread. The device's log streams get the same lines from
  // the event thread (Change::logs).
  config.log = [name = get_name()](service::LogLevel level, const std::string& text) {
    const char* word = level == service::LogLevel::kError     ? "error: "
                       : level == service::LogLevel::kWarning ? "warning: "
                                                              : "";
    WriteLine(name + ": " + word + text);
  };
  options.setupFolder = model::SetupStore::DefaultFolder();
  return options;
}

void Ombrix5::init_device() {
  if (initialised_) {
    // The Init command: its clients see INIT while the device starts again.
    set_state(Tango::INIT);
    status_ = "Starting again";
    set_status(status_);
    PushState();
  }
  core_ = std::make_unique<Core>(ReadProperties());
  // The service has told standard error already: the device's log too.
  if (!core_->StateComplaint().empty()) ERROR_STREAM << core_->StateComplaint() << std::endl;

  for (const char* name : {"State", "Status", "Info"}) {
    set_change_event(name, true, false);
    set_archive_event(name, true, false);
  }
  for (const AttributeRow& row : AttributeRows()) {
    set_change_event(row.name, true, false);
    set_archive_event(row.name, true, false);
  }
  const Presentation now = core_->Now();
  set_state(ToTango(now.state));
  status_ = now.status;
  set_status(status_);
  // Clients read these when they subscribe; events tell what changes next.
  pushedState_ = ToTango(now.state);
  pushedStatus_ = now.status;
  pushedInfo_ = now.info;
  // What a client gets when it subscribes: the events tell what changes next.
  for (const AttributeRow& row : AttributeRows())
    pushedValues_[static_cast<std::size_t>(row.index)] = core_->Value(row.index);
  pushedQuality_ = Quality();
  // A set point is checked against the device that the server lists, which
  // a device made by the admin device's Init is not yet: then the first read
  // or change shows them.
  setPointsShown_ = false;
  try {
    ShowSetPoints();
  } catch (const Tango::DevFailed&) {
  }
  if (initialised_) {
    PushState();
    PushParameters(true);
  }
  initialised_ = true;
  events_ = std::thread([this] { PushChanges(); });
}

void Ombrix5::delete_device() {
  if (core_) core_->Shutdown();
  // The event thread may wait for the monitor that our caller holds: it
  // gives up when the monitor's time-out expires and then sees the shutdown.
  if (events_.joinable()) events_.join();
  // A change the event thread did not come to.
  if (core_) StoreSetup();
  core_.reset();
}

// ---- State and events ---------------------------------------------------------------------

Tango::DevState Ombrix5::dev_state() {
  // While a change is pushed, Tango reads State here: the change's state,
  // not a later one, or a short INIT would never be told.
  if (publishing_) return get_state();
  const Tango::DevState state = ToTango(core_->Now().state);
  set_state(state);
  return state;
}

Tango::ConstDevString Ombrix5::dev_status() {
  if (publishing_) return status_.c_str();
  status_ = core_->Now().status;
  set_status(status_);
  return status_.c_str();
}

void Ombrix5::PushChanges() {
  Change change;
  // A setup not yet written to the database: written once the changes pause,
  // so that a burst of writes costs one database call, not one each.
  bool storePending = false;
  while (!core_->IsShutDown()) {
    const bool changed = core_->NextChange(&change, storePending ? kStoreAfter : std::chrono::seconds(10));
    if (!changed && !storePending) continue;
    std::unique_ptr<Tango::AutoTangoMonitor> sync;
    while (!sync) {
      try {
        sync = std::make_unique<Tango::AutoTangoMonitor>(this);
      } catch (const Tango::DevFailed&) {
        // A long command holds the monitor beyond its time-out: keep the
        // change and try again, unless the device is going away.
        if (core_->IsShutDown()) return;
      }
    }
    if (!changed) {
      StoreSetup();
      storePending = false;
      continue;
    }
    storePending = storePending || (change.setup && UseDatabaseSetup());
    try {
      Publish(change);
    } catch (const Tango::DevFailed& e) {
      Complain("Cannot push the state change: " + std::string(e.errors[0].desc.in()));
    }
  }
}

void Ombrix5::Log(service::LogLevel level, const std::string& text) {
  switch (level) {
    case service::LogLevel::kInfo:
      INFO_STREAM << text << std::endl;
      break;
    case service::LogLevel::kWarning:
      WARN_STREAM << text << std::endl;
      break;
    case service::LogLevel::kError:
      ERROR_STREAM << text << std::endl;
      break;
  }
}

void Ombrix5::Publish(const Change& change) {
  for (const LogLine& line : change.logs) Log(line.level, line.text);
  if (change.setup) {
    // The set points are refreshed by the next read, on a request thread:
    // setting them from here raced with the admin device rebuilding the
    // device list (a set point checks that list).
    setPointsShown_ = false;
    PushParameters(false);
  }
  if (!change.presented) return;
  const Presentation& now = change.presentation;
  // Each attribute's event goes out when that attribute changed: a new
  // instrument text alone leaves State as it was.
  set_state(ToTango(now.state));
  status_ = now.status;
  set_status(status_);
  publishing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{publishing_};
  // State and Status go out as the device's own, just set: handing Tango
  // a value for them leaks its copy (libtango 9.3).
  if (ToTango(now.state) != pushedState_) {
    pushedState_ = ToTango(now.state);
    push_change_event("State");
    push_archive_event("State");
  }
  if (now.status != pushedStatus_) {
    pushedStatus_ = now.status;
    push_change_event("Status");
    push_archive_event("Status");
  }
  if (now.info != pushedInfo_) {
    pushedInfo_ = now.info;
    pushedInfoText_ = const_cast<char*>(pushedInfo_.c_str());
    push_change_event("Info", &pushedInfoText_);
    push_archive_event("Info", &pushedInfoText_);
  }
  // Into or out of FAULT: every value's quality changes.
  if (Quality() != pushedQuality_) PushParameters(true);
}

void Ombrix5::PushState() {
  try {
    pushedState_ = get_state();
    pushedStatus_ = status_;
    push_change_event("State");
    push_archive_event("State");
    push_change_event("Status");
    push_archive_event("Status");
  } catch (const Tango::DevFailed& e) {
    Complain("Cannot push the state: " + std::string(e.errors[0].desc.in()));
  }
}

Tango::AttrQuality Ombrix5::Quality() {
  return get_state() == Tango::FAULT ? Tango::ATTR_INVALID : Tango::ATTR_VALID;
}

void Ombrix5::PushParameters(bool all) {
  const Tango::AttrQuality quality = Quality();
  const bool qualityChanged = quality != pushedQuality_;
  pushedQuality_ = quality;
  for (const AttributeRow& row : AttributeRows()) {
    const auto i = static_cast<std::size_t>(row.index);
    if (all || qualityChanged || core_->Value(row.index) != pushedValues_[i]) PushParameter(row, quality);
  }
}

void Ombrix5::PushParameter(const AttributeRow& row, Tango::AttrQuality quality) {
  const auto i = static_cast<std::size_t>(row.index);
  const double value = core_->Value(row.index);
  pushedValues_[i] = value;
  struct timeval when = Now();
  switch (row.type) {
    case AttrType::kDouble:
      doubles_[i] = ToAttribute(row, value);
      push_change_event(row.name, &doubles_[i], when, quality);
      push_archive_event(row.name, &doubles_[i], when, quality);
      break;
    case AttrType::kBoolean:
      booleans_[i] = value != 0;
      push_change_event(row.name, &booleans_[i], when, quality);
      push_archive_event(row.name, &booleans_[i], when, quality);
      break;
    case AttrType::kEnum:
      enums_[i] = static_cast<Tango::DevShort>(value);
      push_change_event(row.name, &enums_[i], when, quality);
      push_archive_event(row.name, &enums_[i], when, quality);
      break;
  }
}

void Ombrix5::StoreSetup() {
  if (!UseDatabaseSetup()) return;
  std::vector<std::string> lines = SetupLines(core_->Current());
  if (lines == storedSetup_) return;
  try {
    Tango::DbData data;
    Tango::DbDatum datum(kSetupProperty);
    datum << lines;
    data.push_back(datum);
    get_db_device()->put_property(data);
    storedSetup_ = std::move(lines);
  } catch (const Tango::DevFailed& e) {
    // Tried again with the next change.
    Log(service::LogLevel::kError,
        "The setup is not saved in the Tango database: " + std::string(e.errors[0].desc.in()));
  }
}

// ---- Attributes ----------------------------------------------------------------------------

void Ombrix5::ShowSetPoints() {
  Tango::MultiAttribute* attributes = get_device_attr();
  for (const AttributeRow& row : AttributeRows())
    ShowSetPoint(row, attributes->get_w_attr_by_name(row.name.c_str()));
  setPointsShown_ = true;
}

void Ombrix5::ShowSetPoint(const AttributeRow& row, Tango::WAttribute& w) {
  const double value = core_->Value(row.index);
  switch (row.type) {
    case AttrType::kDouble:
      w.set_write_value(static_cast<Tango::DevDouble>(ToAttribute(row, value)));
      break;
    case AttrType::kBoolean:
      w.set_write_value(static_cast<Tango::DevBoolean>(value != 0));
      break;
    case AttrType::kEnum:
      w.set_write_value(static_cast<Tango::DevShort>(value));
      break;
  }
}

void Ombrix5::ReadParameter(const AttributeRow& row, Tango::Attribute& attribute) {
  if (!setPointsShown_) ShowSetPoints();
  const double value = core_->Value(row.index);
  const auto i = static_cast<std::size_t>(row.index);
  switch (row.type) {
    case AttrType::kDouble:
      doubles_[i] = ToAttribute(row, value);
      attribute.set_value(&doubles_[i]);
      break;
    case AttrType::kBoolean:
      booleans_[i] = value != 0;
      attribute.set_value(&booleans_[i]);
      break;
    case AttrType::kEnum:
      enums_[i] = static_cast<Tango::DevShort>(value);
      attribute.set_value(&enums_[i]);
      break;
  }
  // After the value, which makes it VALID: nothing is in force while the
  // device is in FAULT.
  if (core_->Now().state == DeviceState::kFault) attribute.set_quality(Tango::ATTR_INVALID);
}

void Ombrix5::WriteParameter(const AttributeRow& row, Tango::WAttribute& attribute) {
  double value = 0;
  switch (row.type) {
    case AttrType::kDouble: {
      Tango::DevDouble v = 0;
      attribute.get_write_value(v);
      value = FromAttribute(row, v);
      break;
    }
    case AttrType::kBoolean: {
      Tango::DevBoolean v = false;
      attribute.get_write_value(v);
      value = v ? 1 : 0;
      break;
    }
    case AttrType::kEnum: {
      Tango::DevShort v = 0;
      attribute.get_write_value(v);
      value = v;
      break;
    }
  }
  Guarded("Ombrix5::WriteParameter", [&] { core_->Set(row.index, value); });
  // The set point shows the value as the instrument holds it (125 ns is
  // held as 130 ns), and so does the event, pushed here rather than by the
  // event thread so that it leaves with the write. A value the instrument
  // refused is kept (its event goes out with the setup's change).
  ShowSetPoint(row, attribute);
  PushParameter(row, Quality());
}

void Ombrix5::ReadInfo(Tango::Attribute& attribute) {
  info_ = core_->Now().info;
  infoText_ = const_cast<char*>(info_.c_str());
  attribute.set_value(&infoText_);
}

// ---- Commands ------------------------------------------------------------------------------

void Ombrix5::Reload() {
  Guarded("Ombrix5::Reload", [&] { core_->Reload(); });
  // What went out, to every client, whether it changed or not.
  PushParameters(true);
}

void Ombrix5::ConfigureFpga() {
  Guarded("Ombrix5::ConfigureFPGA", [&] { core_->RequestReconfigure(); });
}

void Ombrix5::Off() {
  Guarded("Ombrix5::Off", [&] { core_->Off(); });
}

void Ombrix5::On() {
  Guarded("Ombrix5::On", [&] { core_->On(); });
}

void Ombrix5::SaveSetup(const std::string& name) {
  Guarded("Ombrix5::SaveSetup", [&] { core_->SaveSetup(name); });
}

void Ombrix5::RecallSetup(const std::string& name) {
  try {
    Guarded("Ombrix5::RecallSetup", [&] { core_->RecallSetup(name); });
  } catch (const Tango::DevFailed&) {
    ShowSetPoints();  // a setup the instrument refused is kept all the same
    PushParameters(true);
    throw;
  }
  ShowSetPoints();
  PushParameters(true);
}

std::vector<std::string> Ombrix5::ListSetups() {
  return Guarded("Ombrix5::ListSetups", [&] { return core_->ListSetups(); });
}

}  // namespace ombrix::tango
