// The Tango class Ombrix5: its attributes (one per parameter of the table,
// plus Info), its commands and its devices.
#pragma once

#include <tango.h>

#include <string>
#include <vector>

namespace ombrix::tango {

class Ombrix5Class : public Tango::DeviceClass {
 public:
  // A new class object, for the server's class factory. The server deletes
  // its class objects and asks the factory again when it restarts (the
  // admin device's RestartServer and Init): each time gets a new one.
  static Ombrix5Class* Create(const char* name);

 protected:
  explicit Ombrix5Class(std::string& name);

  void command_factory() override;
  void attribute_factory(std::vector<Tango::Attr*>& attributes) override;
  void device_factory(const Tango::DevVarStringArray* names) override;
};

}  // namespace ombrix::tango
