#include "Settings.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QWidget>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "FileIo.h"
#include "FloatText.h"
#include "Floatedit.h"
#include "IniFile.h"
#include "SettingsPath.h"

namespace ombrix::settings {
namespace {

using controls::TFloatEdit;

// Sections.
constexpr char kGeneral[] = "General";
constexpr char kAuto[] = "Auto";
constexpr char kDeadTime[] = "DeadTime";
constexpr char kChannelA[] = "ChannelA";
constexpr char kChannelB[] = "ChannelB";
constexpr char kChannelC[] = "ChannelC";
constexpr char kChannelD[] = "ChannelD";
constexpr char kChannelE[] = "ChannelE";
// Read, kept, never written: device paths for the link libraries.
constexpr char kPorts[] = "Ports";

// Keys.
constexpr char kLeft[] = "Left";
constexpr char kTop[] = "Top";
constexpr char kPort[] = "Port";
constexpr char kCfgFile[] = "CfgFile";
constexpr char kPeriod1[] = "Period1";
constexpr char kEnable1[] = "Enable1";
constexpr char kPeriod2[] = "Period2";
constexpr char kEnable2[] = "Enable2";
constexpr char kDtime1[] = "Dtime1";
constexpr char kExternal1[] = "External1";
constexpr char kDtime2[] = "Dtime2";
constexpr char kExternal2[] = "External2";
constexpr char kDelay[] = "Delay";
constexpr char kDuration[] = "Duration";
constexpr char kPolarity[] = "Polarity";
constexpr char kMode[] = "Mode";

constexpr char kDefaultCfgFile[] = "Ombrix.fpga";
constexpr double kDefaultPeriod = 10.0;   // microseconds
constexpr double kDefaultDtime = 0.0;     // microseconds
constexpr double kDefaultDelay = 0.0;     // microseconds
constexpr double kDefaultDuration = 1.0;  // microseconds
constexpr int kPulseHigh = 0;             // cbPol index
constexpr int kAuto1 = 1;                 // cbSync index

// Where a key's value comes from and goes to.
enum class Bind {
  kLeft,     // General::left
  kTop,      // General::top
  kPort,     // General::port
  kCfgFile,  // General::cfgFile
  kField,    // a TFloatEdit's Value (float)
  kButton,   // a checkable button's state (boolean)
  kCombo,    // a combo box's current index (integer)
};

struct Entry {
  const char* section;
  const char* key;
  Bind bind;
  const char* control;  // object name on the form; null for General
  double def;           // field value, button state (0/1) or combo index
};

// Every key of the file, in the order the file is written.
constexpr Entry kEntries[] = {
    {kGeneral, kLeft, Bind::kLeft, nullptr, 0},
    {kGeneral, kTop, Bind::kTop, nullptr, 0},
    {kGeneral, kPort, Bind::kPort, nullptr, 0},
    {kGeneral, kCfgFile, Bind::kCfgFile, nullptr, 0},
    {kAuto, kPeriod1, Bind::kField, "edPer1", kDefaultPeriod},
    {kAuto, kEnable1, Bind::kButton, "btEn1", true},
    {kAuto, kPeriod2, Bind::kField, "edPer2", kDefaultPeriod},
    {kAuto, kEnable2, Bind::kButton, "btEn2", true},
    {kDeadTime, kDtime1, Bind::kField, "edDt1", kDefaultDtime},
    {kDeadTime, kExternal1, Bind::kButton, "btEx1", true},
    {kDeadTime, kDtime2, Bind::kField, "edDt2", kDefaultDtime},
    {kDeadTime, kExternal2, Bind::kButton, "btEx2", true},
    {kChannelA, kDelay, Bind::kField, "edDelA", kDefaultDelay},
    {kChannelA, kDuration, Bind::kField, "edDurA", kDefaultDuration},
    {kChannelA, kPolarity, Bind::kCombo, "cbPolA", kPulseHigh},
    {kChannelA, kMode, Bind::kCombo, "cbSyncA", kAuto1},
    {kChannelB, kDelay, Bind::kField, "edDelB", kDefaultDelay},
    {kChannelB, kDuration, Bind::kField, "edDurB", kDefaultDuration},
    {kChannelB, kPolarity, Bind::kCombo, "cbPolB", kPulseHigh},
    {kChannelB, kMode, Bind::kCombo, "cbSyncB", kAuto1},
    {kChannelC, kDelay, Bind::kField, "edDelC", kDefaultDelay},
    {kChannelC, kDuration, Bind::kField, "edDurC", kDefaultDuration},
    {kChannelC, kPolarity, Bind::kCombo, "cbPolC", kPulseHigh},
    {kChannelC, kMode, Bind::kCombo, "cbSyncC", kAuto1},
    {kChannelD, kDelay, Bind::kField, "edDelD", kDefaultDelay},
    {kChannelD, kDuration, Bind::kField, "edDurD", kDefaultDuration},
    {kChannelD, kPolarity, Bind::kCombo, "cbPolD", kPulseHigh},
    {kChannelD, kMode, Bind::kCombo, "cbSyncD", kAuto1},
    {kChannelE, kDelay, Bind::kField, "edDelE", kDefaultDelay},
    {kChannelE, kDuration, Bind::kField, "edDurE", kDefaultDuration},
    {kChannelE, kPolarity, Bind::kCombo, "cbPolE", kPulseHigh},
    {kChannelE, kMode, Bind::kCombo, "cbSyncE", kAuto1},
};

// Keys of section Ports; each sets OMBRIX_<key>.
constexpr const char* kPortKeys[] = {"COM1", "COM2", "COM3", "COM4", "USB1", "USB2", "USB3", "USB4"};

// The settings file's float text: the general form with 15 significant
// digits. An empty or unreadable value gives the default.
double ReadFloat(const IniFile& ini, const char* section, const char* key, double def) {
  const std::optional<std::string_view> text = ini.Find(section, key);
  double value = def;
  if (text && !text->empty()) controls::ParseFloat(*text, &value);
  return value;
}

void WriteFloat(IniFile& ini, const char* section, const char* key, double value) {
  ini.WriteString(section, key, controls::FormatFloat(value, controls::ffGeneral, 15, 0));
}

// The form's controls are its own; a missing one is a defect of the form,
// reported rather than skipped so that no setting is silently lost.
template <typename T, typename Base = T>
T* Control(const QWidget& form, const char* name) {
  T* control = dynamic_cast<T*>(form.findChild<Base*>(QString::fromLatin1(name)));
  if (control == nullptr) throw std::runtime_error(std::string("Settings: the form has no control ") + name);
  return control;
}

// A device path for a link library: absolute, one line.
bool IsDevicePath(std::string_view value) {
  if (value.size() < 2 || value[0] != '/') return false;
  for (char c : value) {
    if (static_cast<unsigned char>(c) < ' ') return false;
  }
  return true;
}

void ApplyPorts(const IniFile& ini) {
  for (const char* key : kPortKeys) {
    const std::optional<std::string_view> value = ini.Find(kPorts, key);
    if (!value || !IsDevicePath(*value)) continue;
    const std::string name = std::string("OMBRIX_") + key;
    ::setenv(name.c_str(), std::string(*value).c_str(), 0);
  }
}

std::string ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// The executable's path with ".ini" in place of its extension. A leading dot
// names a hidden file and is no extension.
std::string IniPathBeside(const std::string& exe) {
  const std::size_t slash = exe.find_last_of('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = exe.find_last_of('.');
  if (dot != std::string::npos && dot > nameStart) return exe.substr(0, dot) + ".ini";
  return exe + ".ini";
}

std::string UserConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    base = std::string(home) + "/.config";
  }
  return base + "/Ombrix/Ombrix.ini";
}

}  // namespace

std::string FilePathFor(const std::string& executable) {
  const std::string user = UserConfigPath();
  if (executable.empty()) return user.empty() ? std::string("Ombrix.ini") : user;
  const std::string beside = IniPathBeside(executable);
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  const std::size_t slash = beside.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : beside.substr(0, slash + 1);
  if (IsWritable(folder) || user.empty()) return beside;
  return user;
}

std::string FilePath() { return FilePathFor(ExecutablePath()); }

void Load(const std::string& path, QWidget& form, General& general) {
  const IniFile ini = IniFile::FromFile(path);
  ApplyPorts(ini);
  for (const Entry& e : kEntries) {
    switch (e.bind) {
      case Bind::kLeft:
        general.left = ini.ReadInteger(e.section, e.key, general.left);
        break;
      case Bind::kTop:
        general.top = ini.ReadInteger(e.section, e.key, general.top);
        break;
      case Bind::kPort:
        general.port = ini.ReadString(e.section, e.key, general.port);
        break;
      case Bind::kCfgFile:
        general.cfgFile = ini.ReadString(e.section, e.key, kDefaultCfgFile);
        break;
      case Bind::kField:
        // SetValue raises the field's OnChanged when the value changes; the
        // panel sends nothing while it starts.
        Control<TFloatEdit, QLineEdit>(form, e.control)->SetValue(ReadFloat(ini, e.section, e.key, e.def));
        break;
      case Bind::kButton:
        // setChecked clicks nothing.
        Control<QAbstractButton>(form, e.control)->setChecked(ini.ReadBool(e.section, e.key, e.def != 0));
        break;
      case Bind::kCombo: {
        QComboBox* combo = Control<QComboBox>(form, e.control);
        const int index = ini.ReadInteger(e.section, e.key, static_cast<int32_t>(e.def));
        const QSignalBlocker quiet(combo);
        combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
        break;
      }
    }
  }
}

void Save(const std::string& path, const QWidget& form, const General& general) {
  // Reading the present file first keeps what this program does not use.
  IniFile ini = IniFile::FromFile(path);
  for (const Entry& e : kEntries) {
    switch (e.bind) {
      case Bind::kLeft:
        ini.WriteInteger(e.section, e.key, general.left);
        break;
      case Bind::kTop:
        ini.WriteInteger(e.section, e.key, general.top);
        break;
      case Bind::kPort:
        ini.WriteString(e.section, e.key, general.port);
        break;
      case Bind::kCfgFile:
        ini.WriteString(e.section, e.key, general.cfgFile);
        break;
      case Bind::kField:
        WriteFloat(ini, e.section, e.key, Control<TFloatEdit, QLineEdit>(form, e.control)->Value());
        break;
      case Bind::kButton:
        ini.WriteBool(e.section, e.key, Control<QAbstractButton>(form, e.control)->isChecked());
        break;
      case Bind::kCombo:
        ini.WriteInteger(e.section, e.key, Control<QComboBox>(form, e.control)->currentIndex());
        break;
    }
  }
  ini.UpdateFile(path);
}

}  // namespace ombrix::settings
