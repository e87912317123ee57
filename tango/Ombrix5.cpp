#include "tango/Ombrix5.h"

#include <iostream>

#include "model/PanelSettings.h"
#include "model/SetupStore.h"
#include "service/StateFile.h"

namespace ombrix::tango {
namespace {

constexpr long kDefaultPollPeriodMs = 300;
constexpr long kMinPollPeriodMs = 10;
constexpr long kMaxPollPeriodMs = 60000;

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
  std::cerr << get_name() << ": " << text << std::endl;
}

Core::Options Ombrix5::ReadProperties() {
  // The panel's settings give the defaults: its port and its device paths
  // for the port names. Without a CfgFile property the service looks for
  // the panel's image as the panel does.
  model::PanelSettings panel;
  try {
    panel = model::ReadPanelSettings(model::PanelSettingsPath());
    model::ApplyDevicePaths(panel);
  } catch (const std::exception& e) {
    Complain(std::string(e.what()) + "; the panel's settings give no defaults");
  }
  Core::Options options;
  service::ServiceConfig& config = options.service;
  config.port = panel.port == "None" ? "" : panel.port;
  long pollPeriodMs = kDefaultPollPeriodMs;

  if (Tango::Util::_UseDb) {
    Tango::DbData data;
    data.emplace_back("Port");
    data.emplace_back("CfgFile");
    data.emplace_back("PollPeriodMs");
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
  }
  config.pollPeriod = std::chrono::milliseconds(pollPeriodMs);
  config.stateName = StateName(get_name());
  if (service::StatePath(config.stateName).empty()) {
    Complain("Neither XDG_STATE_HOME nor HOME is set: the setup is not kept");
    config.keepState = false;
  }
  // From the service's threads: standard error only, which takes a line
  // from any thread (the device's log streams are not made for that).
  config.log = [name = get_name()](service::LogLevel level, const std::string& text) {
    const char* word = level == service::LogLevel::kError     ? "error: "
                       : level == service::LogLevel::kWarning ? "warning: "
                                                              : "";
    std::cerr << name << ": " << word << text << std::endl;
  };
  options.setupFolder = model::SetupStore::DefaultFolder();
  return options;
}

void Ombrix5::init_device() {
  core_ = std::make_unique<Core>(ReadProperties());
  // The service has told standard error already: the device's log too.
  if (!core_->StateComplaint().empty()) ERROR_STREAM << core_->StateComplaint() << std::endl;

  set_change_event("State", true, false);
  set_change_event("Status", true, false);
  set_change_event("Info", true, false);
  const Presentation now = core_->Now();
  set_state(ToTango(now.state));
  set_status(now.status);
  // Clients read these when they subscribe; events tell what changes next.
  pushedState_ = ToTango(now.state);
  pushedStatus_ = now.status;
  pushedInfo_ = now.info;
  ShowSetPoints();
  events_ = std::thread([this] { PushChanges(); });
}

void Ombrix5::delete_device() {
  if (core_) core_->Shutdown();
  // The event thread may wait for the monitor that our caller holds: it
  // gives up when the monitor's time-out expires and then sees the shutdown.
  if (events_.joinable()) events_.join();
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
  while (!core_->IsShutDown()) {
    if (!core_->NextChange(&change, std::chrono::seconds(10))) continue;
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
    try {
      Publish(change);
    } catch (const Tango::DevFailed& e) {
      Complain("Cannot push the state change: " + std::string(e.errors[0].desc.in()));
    }
  }
}

void Ombrix5::Publish(const Change& change) {
  if (change.setup) ShowSetPoints();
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
  }
  if (now.status != pushedStatus_) {
    pushedStatus_ = now.status;
    push_change_event("Status");
  }
  if (now.info != pushedInfo_) {
    pushedInfo_ = now.info;
    pushedInfoText_ = const_cast<char*>(pushedInfo_.c_str());
    push_change_event("Info", &pushedInfoText_);
  }
}

// ---- Attributes ----------------------------------------------------------------------------

void Ombrix5::ShowSetPoints() {
  Tango::MultiAttribute* attributes = get_device_attr();
  for (const AttributeRow& row : AttributeRows())
    ShowSetPoint(row, attributes->get_w_attr_by_name(row.name.c_str()));
}

void Ombrix5::ShowSetPoint(const AttributeRow& row, Tango::WAttribute& w) {
  const double value = core_->Value(row.index);
  switch (row.type) {
    case AttrType::kDouble:
      w.set_write_value(static_cast<Tango::DevDouble>(value));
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
  const double value = core_->Value(row.index);
  const auto i = static_cast<std::size_t>(row.index);
  switch (row.type) {
    case AttrType::kDouble:
      doubles_[i] = value;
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
}

void Ombrix5::WriteParameter(const AttributeRow& row, Tango::WAttribute& attribute) {
  double value = 0;
  switch (row.type) {
    case AttrType::kDouble: {
      Tango::DevDouble v = 0;
      attribute.get_write_value(v);
      value = v;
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
  // The set point shows the value as the instrument holds it (0.125 us is
  // held as 0.13 us); a change from another client shows through its event.
  ShowSetPoint(row, attribute);
}

void Ombrix5::ReadInfo(Tango::Attribute& attribute) {
  info_ = core_->Now().info;
  infoText_ = const_cast<char*>(info_.c_str());
  attribute.set_value(&infoText_);
}

// ---- Commands ------------------------------------------------------------------------------

void Ombrix5::Reload() {
  Guarded("Ombrix5::Reload", [&] { core_->Reload(); });
}

void Ombrix5::ConfigureFpga() {
  Guarded("Ombrix5::ConfigureFPGA", [&] { core_->RequestReconfigure(); });
}

void Ombrix5::SaveSetup(const std::string& name) {
  Guarded("Ombrix5::SaveSetup", [&] { core_->SaveSetup(name); });
}

void Ombrix5::RecallSetup(const std::string& name) {
  try {
    Guarded("Ombrix5::RecallSetup", [&] { core_->RecallSetup(name); });
  } catch (const Tango::DevFailed&) {
    ShowSetPoints();  // a setup the instrument refused is kept all the same
    throw;
  }
  ShowSetPoints();
}

std::vector<std::string> Ombrix5::ListSetups() {
  return Guarded("Ombrix5::ListSetups", [&] { return core_->ListSetups(); });
}

}  // namespace ombrix::tango
