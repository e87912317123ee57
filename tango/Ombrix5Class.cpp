/*
 * Declares the Tango class Ombrix5 to the server: one read/write attribute per row of the
 * parameter table plus the read-only Info, the commands of kCommands, the wizard properties, and
 * the devices the server names. Attributes and commands keep no state of their own. Each read,
 * write or execute casts the DeviceImpl to Ombrix5 and calls the matching method, so the device
 * does all the work. The command bodies are plain functions that a single DeviceCommand type
 * wraps.
 */
#include "tango/Ombrix5Class.h"

#include <iostream>
#include <memory>

#include "tango/Attributes.h"
#include "tango/Ombrix5.h"

namespace ombrix::tango {
namespace {

// A value outside the three cases, as from a cast, falls back to DEV_DOUBLE rather than leaving
// the switch without a result.
long TangoType(AttrType type) {
  switch (type) {
    case AttrType::kDouble:
      return Tango::DEV_DOUBLE;
    case AttrType::kBoolean:
      return Tango::DEV_BOOLEAN;
    case AttrType::kEnum:
      return Tango::DEV_ENUM;
  }
  return Tango::DEV_DOUBLE;
}

// One parameter of the table as a read/write attribute.
class ParameterAttr : public Tango::Attr {
 public:
  explicit ParameterAttr(const AttributeRow& row)
      : Tango::Attr(row.name.c_str(), TangoType(row.type), Tango::READ_WRITE), row_(row) {
    // Each property is set only when the row gives it; an empty unit, limit or label list leaves
    // Tango's default in place.
    Tango::UserDefaultAttrProp props;
    props.set_description(row.description.c_str());
    props.set_label(row.label.c_str());
    if (!row.unit.empty()) {
      props.set_unit(row.unit.c_str());
      props.set_standard_unit("1");
      props.set_display_unit(row.unit.c_str());
      // Only rows with a unit get kTimeFormat; doubles without a unit keep Tango's default format.
      props.set_format(kTimeFormat);
    }
    if (!row.min.empty()) props.set_min_value(row.min.c_str());
    if (!row.max.empty()) props.set_max_value(row.max.c_str());
    if (!row.labels.empty()) {
      std::vector<std::string> labels = row.labels;
      props.set_enum_labels(labels);
    }
    set_default_properties(props);
  }

  // The row the attribute was built from is passed along, so one Ombrix5 method serves every
  // parameter. The cast holds because this class creates only Ombrix5 devices.
  void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
    static_cast<Ombrix5*>(device)->ReadParameter(row_, attribute);
  }
  void write(Tango::DeviceImpl* device, Tango::WAttribute& attribute) override {
    static_cast<Ombrix5*>(device)->WriteParameter(row_, attribute);
  }

 private:
  // Held by reference, so the rows that AttributeRows returns must outlive every attribute built
  // from them.
  const AttributeRow& row_;
};

class InfoAttr : public Tango::Attr {
 public:
  InfoAttr() : Tango::Attr("Info", Tango::DEV_STRING, Tango::READ) {
    Tango::UserDefaultAttrProp props;
    props.set_description("The instrument's information text while it is recognised, else empty");
    set_default_properties(props);
  }
  void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
    static_cast<Ombrix5*>(device)->ReadInfo(attribute);
  }
};

// A command whose body is a function of the device and the argument.
class DeviceCommand : public Tango::Command {
 public:
  using Body = CORBA::Any* (*)(DeviceCommand& self, Ombrix5& device, const CORBA::Any& in);

  DeviceCommand(const char* name, Tango::CmdArgType in, Tango::CmdArgType out, const char* inText,
                const char* outText, Body body)
      : Tango::Command(name, in, out, inText, outText, Tango::OPERATOR), body_(body) {}

  // The body extracts its own input through Text and builds its own result with insert.
  CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any& in) override {
    return body_(*this, *static_cast<Ombrix5*>(device), in);
  }

  // A null pointer left by extract becomes the empty name, so SaveSetup and RecallSetup always
  // receive a string.
  std::string Text(const CORBA::Any& in) {
    const char* text = nullptr;
    extract(in, text);
    return text != nullptr ? text : "";
  }

 private:
  Body body_;
};

// Each void command calls its device method, then returns insert()'s empty result; an exception
// from the method leaves before insert runs.
CORBA::Any* Reload(DeviceCommand& self, Ombrix5& device, const CORBA::Any&) {
  device.Reload();
  return self.insert();
}

CORBA::Any* ConfigureFpga(DeviceCommand& self, Ombrix5& device, const CORBA::Any&) {
  device.ConfigureFpga();
  return self.insert();
}

CORBA::Any* Off(DeviceCommand& self, Ombrix5& device, const CORBA::Any&) {
  device.Off();
  return self.insert();
}

CORBA::Any* On(DeviceCommand& self, Ombrix5& device, const CORBA::Any&) {
  device.On();
  return self.insert();
}

CORBA::Any* SaveSetup(DeviceCommand& self, Ombrix5& device, const CORBA::Any& in) {
  device.SaveSetup(self.Text(in));
  return self.insert();
}

CORBA::Any* RecallSetup(DeviceCommand& self, Ombrix5& device, const CORBA::Any& in) {
  device.RecallSetup(self.Text(in));
  return self.insert();
}

// The sequence gets the names in the order the device returns them; an empty list gives an empty
// sequence.
CORBA::Any* ListSetups(DeviceCommand& self, Ombrix5& device, const CORBA::Any&) {
  const std::vector<std::string> names = device.ListSetups();
  auto* out = new Tango::DevVarStringArray();
  out->length(static_cast<CORBA::ULong>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) (*out)[static_cast<CORBA::ULong>(i)] = names[i].c_str();
  return self.insert(out);
}

struct CommandRow {
  const char* name;
  Tango::CmdArgType in;
  Tango::CmdArgType out;
  const char* inText;
  const char* outText;
  DeviceCommand::Body body;
};

// command_factory turns each row into a DeviceCommand at OPERATOR level. Clients call the name in
// the first column, which for ConfigureFPGA differs in case from its body's name.
const CommandRow kCommands[] = {
    {"Reload", Tango::DEV_VOID, Tango::DEV_VOID, "", "", Reload},
    {"ConfigureFPGA", Tango::DEV_VOID, Tango::DEV_VOID, "", "", ConfigureFpga},
    {"Off", Tango::DEV_VOID, Tango::DEV_VOID, "", "", Off},
    {"On", Tango::DEV_VOID, Tango::DEV_VOID, "", "", On},
    {"SaveSetup", Tango::DEV_STRING, Tango::DEV_VOID, "Setup name", "", SaveSetup},
    {"RecallSetup", Tango::DEV_STRING, Tango::DEV_VOID, "Setup name", "", RecallSetup},
    {"ListSetups", Tango::DEV_VOID, Tango::DEVVAR_STRINGARRAY, "", "Names of the stored setups, sorted",
     ListSetups},
};

// The device properties, as a device wizard shows them.
const struct {
  const char* name;
  const char* description;
} kProperties[] = {
    {"Port",
     "The instrument's port: COM1..COM4, USB1..USB4 or a device path such as /dev/ttyUSB0. Required: "
     "without it the device is in FAULT."},
    {"CfgFile",
     "The FPGA image file. Default: the front panel's (Ombrix.fpga beside its settings or in the data "
     "folder)."},
    {"PollPeriodMs", "How often the instrument is polled, in milliseconds (10..60000; default 300)."},
    {"Setup",
     "Written by the server: the setup in force, as the lines of a setup file, so that a server started "
     "on another host starts from it."},
};

constexpr char kClassDescription[] =
    "The Ombrix-5 pulse generator: two auto generators, two external sync inputs and five channels, each "
    "parameter an attribute (times in seconds). The server polls the instrument, loads its FPGA image "
    "and sends the setup whenever it is recognised.";

}  // namespace

// The name is copied because the protected constructor takes a non-const string reference.
Ombrix5Class* Ombrix5Class::Create(const char* name) {
  std::string className = name;
  return new Ombrix5Class(className);
}

// The wizard texts only describe the class; the device reads its own property values.
Ombrix5Class::Ombrix5Class(std::string& name) : Tango::DeviceClass(name) {
  set_type("Ombrix-5 pulse generator");
  std::string descriptionName = "Description";
  std::string descriptionText = kClassDescription;
  add_wiz_class_prop(descriptionName, descriptionText);
  for (const auto& p : kProperties) {
    std::string propertyName = p.name;
    std::string propertyDescription = p.description;
    add_wiz_dev_prop(propertyName, propertyDescription);
  }
  // The class's description, where a database keeps it for its browsers.
  if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
    // A failed store is reported on standard error and swallowed, so the class, and with it the
    // server, still starts.
    try {
      Tango::DbData data;
      Tango::DbDatum datum("Description");
      std::string description = kClassDescription;
      datum << description;
      data.push_back(datum);
      get_db_class()->put_property(data);
    } catch (const Tango::DevFailed& e) {
      std::cerr << "Ombrix5: the class description is not stored: " << e.errors[0].desc.in() << std::endl;
    }
  }
}

void Ombrix5Class::attribute_factory(std::vector<Tango::Attr*>& attributes) {
  for (const AttributeRow& row : AttributeRows()) attributes.push_back(new ParameterAttr(row));
  attributes.push_back(new InfoAttr());
}

void Ombrix5Class::command_factory() {
  for (const CommandRow& c : kCommands)
    command_list.push_back(new DeviceCommand(c.name, c.in, c.out, c.inText, c.outText, c.body));
}

void Ombrix5Class::device_factory(const Tango::DevVarStringArray* names) {
  for (CORBA::ULong i = 0; i < names->length(); ++i)
    device_list.push_back(new Ombrix5(this, (*names)[i].in()));
  // Exported by name when there is no database server to register with.
  const bool realDatabase = Tango::Util::_UseDb && !Tango::Util::_FileDb;
  // Only the entries just appended are exported: the last names->length() of device_list. With 2
  // devices already there and 3 names, that is indexes 5 - 3 + 0..2, which are 2, 3 and 4. A file
  // database counts as no database here.
  for (CORBA::ULong i = 0; i < names->length(); ++i) {
    Tango::DeviceImpl* device = device_list[device_list.size() - names->length() + i];
    if (realDatabase) {
      export_device(device);
    } else {
      export_device(device, device->get_name().c_str());
    }
  }
}

}  // namespace ombrix::tango
