// The Tango device of class Ombrix5: one Ombrix-5 behind its Core.
//
// Threads: Tango calls the methods here with the device's monitor held. The
// changes that the instrument service tells the core go out as events from
// a thread of the device's own, which takes the same monitor before it
// touches the device. The service's worker cannot push them itself: a
// client's write holds the monitor while it waits for that worker.
#pragma once

#include <tango.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tango/Attributes.h"
#include "tango/Core.h"

namespace ombrix::tango {

class Ombrix5 : public Tango::Device_5Impl {
 public:
  Ombrix5(Tango::DeviceClass* deviceClass, const char* name);
  ~Ombrix5() override;

  void init_device() override;
  void delete_device() override;
  Tango::DevState dev_state() override;
  Tango::ConstDevString dev_status() override;

  // The bodies of the attributes and commands. Refusals of the core become
  // Tango exceptions with the refusal's reason.
  void ReadParameter(const AttributeRow& row, Tango::Attribute& attribute);
  void WriteParameter(const AttributeRow& row, Tango::WAttribute& attribute);
  void ReadInfo(Tango::Attribute& attribute);
  void Reload();
  void ConfigureFpga();
  void Off();
  void On();
  void SaveSetup(const std::string& name);
  void RecallSetup(const std::string& name);
  std::vector<std::string> ListSetups();

 private:
  Core::Options ReadProperties();
  void Complain(const std::string& text);
  // A line of the instrument's life in the device's log (its INFO, WARN and
  // ERROR streams; the server's log targets and log viewers).
  void Log(service::LogLevel level, const std::string& text);
  // With a Tango database: the setup kept in the device property Setup, so
  // that a server started on another host starts from it.
  bool UseDatabaseSetup() const;
  void StoreSetup();
  // Pushes the change and archive events of every parameter whose value
  // (or quality) differs from the last one pushed, or of all of them.
  void PushParameters(bool all);
  void PushParameter(const AttributeRow& row, Tango::AttrQuality quality);
  // Pushes State and Status (the device's own, just set).
  void PushState();
  // INVALID while the device is in FAULT.
  Tango::AttrQuality Quality();
  // Gives every writable attribute the setup's value as its set point, so
  // that clients see the set point the instrument has.
  void ShowSetPoints();
  void ShowSetPoint(const AttributeRow& row, Tango::WAttribute& attribute);
  // The event thread: pushes each change in turn.
  void PushChanges();
  void Publish(const Change& change);

  std::unique_ptr<Core> core_;
  std::thread events_;
  bool initialised_ = false;     // init_device ran once: a later run is the Init command
  bool setPointsShown_ = false;  // ShowSetPoints ran since init_device and the last setup change

  // What the reads hand to Tango: it copies the values after read() returns.
  std::array<Tango::DevDouble, model::kParameterCount> doubles_{};
  std::array<Tango::DevBoolean, model::kParameterCount> booleans_{};
  std::array<Tango::DevShort, model::kParameterCount> enums_{};
  std::string info_;
  Tango::DevString infoText_ = nullptr;
  std::string status_;

  // What the last events carried.
  std::array<double, model::kParameterCount> pushedValues_{};
  Tango::AttrQuality pushedQuality_ = Tango::ATTR_VALID;
  std::vector<std::string> storedSetup_;  // the device property Setup as last read or written
  // A change is being pushed: State and Status read as it set them.
  bool publishing_ = false;
  Tango::DevState pushedState_ = Tango::UNKNOWN;
  std::string pushedStatus_;
  std::string pushedInfo_;
  Tango::DevString pushedInfoText_ = nullptr;
};

}  // namespace ombrix::tango
