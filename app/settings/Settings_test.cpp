/*
 * These tests check Load and Save against a form built from the model's parameter table, using the
 * main window's control names, ranges and design values. Each control and General member is turned
 * into the text the file would hold. LoadStates and ExpectLoadsAs compare those texts, so one
 * check covers floats, buttons, combo indexes and General alike. The cases cover defaults, parsing
 * and clamping, round trips, change events, port environment variables, huge or garbage files,
 * write failures and the settings path rules. main runs them on Qt's offscreen platform.
 */
#include "app/settings/Settings.h"

#include <QApplication>
#include <QComboBox>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ParameterControls.h"
#include "app/settings/SettingsPath.h"
#include "controls/Floatedit.h"
#include "model/Parameters.h"
#include "model/text/FloatText.h"
#include "testing/ScratchFolder.h"

namespace ombrix::app::settings {
namespace {

using controls::TFloatEdit;
using ombrix::testing::ReadText;
using ombrix::testing::ScratchFolder;
using ombrix::testing::WriteText;

// The panel's controls with the main window's names, ranges and design
// values, one for each row of the model's table; OnChanged is counted per
// field.
class TestForm {
 public:
  // Each row becomes one control. Time fields get FieldMinimum as their minimum and the row's max
  // as their maximum, so Load's clamping can be seen in the field's Value.
  TestForm() {
    for (const model::Parameter& p : model::Parameters()) {
      const std::string name = app::ControlName(p);
      switch (p.kind) {
        case model::Kind::kTime:
          AddField(name, app::FieldMinimum(p), p.max);
          break;
        case model::Kind::kSwitch:
          AddButton(name);
          break;
        case model::Kind::kChoice: {
          QStringList items;
          const model::ChoiceList choices = model::ChoicesOf(p.role);
          // The items follow the choice list's order, so a combo's index is the position the file
          // stores.
          for (int i = 0; i < choices.count; ++i)
            items << QString::fromStdString(std::string(choices.items[i].label));
          AddCombo(name, items);
          break;
        }
      }
    }
  }

  // findChild matches by type and name. The dynamic_cast gives null for any line edit that is not
  // a TFloatEdit, and State relies on that null to try the combo and button lookups next.
  TFloatEdit* Field(const std::string& name) const {
    return dynamic_cast<TFloatEdit*>(form.findChild<QLineEdit*>(QString::fromStdString(name)));
  }

  // A control's state as the file writes it, or a General member
  // ("left", "top", "port", "cfgFile").
  std::string State(const std::string& name, const General& general) const {
    // The four General names are checked first; no control in the table uses them.
    if (name == "left") return std::to_string(general.left);
    if (name == "top") return std::to_string(general.top);
    if (name == "port") return general.port;
    if (name == "cfgFile") return general.cfgFile;
    const QString qname = QString::fromStdString(name);
    // Fields are written with ffGeneral and 15 digits, so 0.00005 gives "5E-5", as in the load
    // cases.
    if (TFloatEdit* field = Field(name))
      return model::text::FormatFloat(field->Value(), model::text::ffGeneral, 15, 0);
    if (auto* combo = form.findChild<QComboBox*>(qname)) return std::to_string(combo->currentIndex());
    // A checked button is written as "1" and an unchecked one as "0".
    if (auto* button = form.findChild<QAbstractButton*>(qname)) return button->isChecked() ? "1" : "0";
    // An unknown name fails the test and yields "".
    ADD_FAILURE() << "no control " << name;
    return {};
  }

  // The four General names come first, then every child of the form, which here are only the
  // controls the constructor added.
  std::vector<std::string> Names() const {
    std::vector<std::string> names{"left", "top", "port", "cfgFile"};
    for (QObject* child : form.children()) names.push_back(child->objectName().toStdString());
    return names;
  }

  // The controls are parented to form, so they are deleted with it.
  QWidget form;
  // operator[] yields 0 for a field that never changed, so tests can read any name.
  std::map<std::string, int> changes;  // OnChanged per field
  int clicks = 0;
  int selections = 0;

 private:
  void AddField(const std::string& name, double minimum, double maximum) {
    auto* field = new TFloatEdit(&form);
    field->setObjectName(QString::fromStdString(name));
    field->SetFormat(model::text::ffFixed);
    field->SetDigits(2);
    field->SetPrec(10);
    field->SetMinMaxCheck(true);
    field->SetMinValue(minimum);
    field->SetMaxValue(maximum);
    // The design value is set before OnChanged is attached, so it is not counted. This is why a
    // loaded Period1 of 10000000 raises no change.
    field->SetValue(1e7);
    field->OnChanged = [this, name](TFloatEdit*) { ++changes[name]; };
  }

  void AddButton(const std::string& name) {
    auto* button = new QToolButton(&form);
    button->setObjectName(QString::fromStdString(name));
    button->setCheckable(true);
    // clicked is emitted only by user clicks, not by setChecked, so a nonzero count means Load
    // clicked a button.
    QObject::connect(button, &QAbstractButton::clicked, [this] { ++clicks; });
  }

  void AddCombo(const std::string& name, const QStringList& items) {
    auto* combo = new QComboBox(&form);
    combo->setObjectName(QString::fromStdString(name));
    combo->addItems(items);
    // Index -1 means no selection, so any index Load sets differs from the start. The signal is
    // connected after this line, so the reset itself is not counted.
    combo->setCurrentIndex(-1);
    QObject::connect(combo, &QComboBox::currentIndexChanged, [this] { ++selections; });
  }
};

// These values stand for the window's present position and port. cfgFile is empty so that Load's
// default "Ombrix.fpga" shows.
General StartGeneral() { return General{434, 230, "None", ""}; }

// This is the exact text Save writes with every default: CRLF line ends, a blank line after each
// section, General first, then the model's table order.
const std::string kDefaultFile =
    "[General]\r\nLeft=434\r\nTop=230\r\nPort=None\r\nCfgFile=Ombrix.fpga\r\n\r\n"
    "[Auto]\r\nPeriod1=10\r\nEnable1=1\r\nPeriod2=10\r\nEnable2=1\r\n\r\n"
    "[DeadTime]\r\nDtime1=0\r\nExternal1=1\r\nDtime2=0\r\nExternal2=1\r\n\r\n"
    "[ChannelA]\r\nDelay=0\r\nDuration=1\r\nPolarity=0\r\nMode=1\r\n\r\n"
    "[ChannelB]\r\nDelay=0\r\nDuration=1\r\nPolarity=0\r\nMode=1\r\n\r\n"
    "[ChannelC]\r\nDelay=0\r\nDuration=1\r\nPolarity=0\r\nMode=1\r\n\r\n"
    "[ChannelD]\r\nDelay=0\r\nDuration=1\r\nPolarity=0\r\nMode=1\r\n\r\n"
    "[ChannelE]\r\nDelay=0\r\nDuration=1\r\nPolarity=0\r\nMode=1\r\n\r\n";

// Every control and General member as loaded from `path`.
std::map<std::string, std::string> LoadStates(const std::string& path) {
  // A fresh form and StartGeneral make the result depend only on the file.
  TestForm form;
  General general = StartGeneral();
  Load(path, form.form, general);
  std::map<std::string, std::string> states;
  for (const std::string& name : form.Names()) states[name] = form.State(name, general);
  return states;
}

// Loading `path` into a new form gives the state of `form` and `general`.
void ExpectLoadsAs(const std::string& path, const TestForm& form, const General& general) {
  // at() throws if the loaded form lacks a name that form has, which fails the test.
  const std::map<std::string, std::string> states = LoadStates(path);
  for (const std::string& name : form.Names()) EXPECT_EQ(states.at(name), form.State(name, general)) << name;
}

// The text of the failure Save reports, or "" when it succeeds.
std::string SaveError(const std::string& path, const QWidget& form, const General& general) {
  // Only std::runtime_error is turned into text; any other exception escapes and fails the test.
  try {
    Save(path, form, general);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

TEST(SettingsTest, WithoutAFileEverythingTakesItsDefaultAndSaveWritesEveryKey) {
  ScratchFolder dir;
  const std::string path = dir / "Ombrix.ini";
  TestForm form;
  General general = StartGeneral();
  Load(path, form.form, general);
  // Loading a missing file must not create it.
  EXPECT_TRUE(dir.Names().empty()) << "loading created the file";

  const std::map<std::string, std::string> expected = {
      {"left", "434"},  {"top", "230"},   {"port", "None"}, {"cfgFile", "Ombrix.fpga"},
      {"edPer1", "10"}, {"edPer2", "10"}, {"btEn1", "1"},   {"btEn2", "1"},
      {"edDt1", "0"},   {"edDt2", "0"},   {"btEx1", "1"},   {"btEx2", "1"},
      {"edDelC", "0"},  {"edDurC", "1"},  {"cbPolC", "0"},  {"cbSyncC", "1"},
      {"edDelE", "0"},  {"edDurE", "1"},  {"cbPolE", "0"},  {"cbSyncE", "1"},
  };
  for (const auto& [name, state] : expected) EXPECT_EQ(form.State(name, general), state) << name;

  // Typed but not taken over: the field's accepted value is what is saved.
  form.Field("edPer1")->setText("55");
  // The field's accepted value is still 10, so the saved file equals kDefaultFile exactly.
  Save(path, form.form, general);
  EXPECT_EQ(ReadText(path), kDefaultFile);
}

struct LoadCase {
  const char* name;
  std::string file;
  const char* control;    // checked after loading
  // These are state strings in the form State returns; -1 is a combo with no selection.
  const char* loaded;     // its state, as the file would write it
  std::string savedPart;  // a piece of the file written afterwards
};

// Worked cases: Period1=0.01 is raised to the field's minimum of 0.02, and Delay=1e9 is lowered to
// 10000000. Polarity=7 lies beyond the list and loads as -1. "$6" reads as hexadecimal 6. "12,5"
// is unreadable and keeps the default 10. A button reads any nonzero integer as on, and an
// unreadable one keeps its default. Section and key names match in any case. Save keeps the file's
// section spelling, writes the model's key spelling, drops comments, and appends missing keys
// after the ones already there.
const LoadCase kLoadCases[] = {
    {"below the period's minimum", "[Auto]\r\nPeriod1=0.01\r\n", "edPer1", "0.02", "Period1=0.02\r\n"},
    {"zero duration", "[ChannelA]\r\nDuration=0\r\n", "edDurA", "0.01", "Duration=0.01\r\n"},
    {"above the maximum", "[ChannelE]\r\nDelay=1e9\r\n", "edDelE", "10000000", "Delay=10000000\r\n"},
    {"polarity outside the list", "[ChannelA]\r\nPolarity=7\r\n", "cbPolA", "-1", "Polarity=-1\r\n"},
    {"negative index", "[ChannelB]\r\nMode=-3\r\n", "cbSyncB", "-1", "[ChannelB]\r\nMode=-1\r\nDelay=0\r\n"},
    {"hexadecimal index", "[channelc]\r\nmode=$6\r\n", "cbSyncC", "6", "[channelc]\r\nMode=6\r\nDelay=0\r\n"},
    {"key in other case, blanks around =, rewritten in place",
     "[auto]\r\nfoo=1\r\nperiod1 = 12.5\r\nbar=2\r\n", "edPer1", "12.5",
     "[auto]\r\nfoo=1\r\nPeriod1=12.5\r\nbar=2\r\nEnable1=1\r\nPeriod2=10\r\nEnable2=1\r\n\r\n[General]"},
    {"decimal comma", "[Auto]\r\nPeriod1=12,5\r\n", "edPer1", "10", "Period1=10\r\n"},
    {"empty value", "[Auto]\r\nPeriod2=\r\n", "edPer2", "10", "Period2=10\r\n"},
    {"tiny delay in exponent form", "[ChannelD]\r\nDelay=0.00005\r\n", "edDelD", "5E-5", "Delay=5E-5\r\n"},
    {"negative dead time", "[DeadTime]\r\nDtime2=-0.00005\r\n", "edDt2", "-5E-5", "Dtime2=-5E-5\r\n"},
    {"button off", "[Auto]\r\nEnable2=0\r\n", "btEn2", "0", "Enable2=0\r\n"},
    {"button by any other integer", "[DeadTime]\r\nExternal1=-2\r\n", "btEx1", "1", "External1=1\r\n"},
    {"button unreadable", "[DeadTime]\r\nExternal2=no\r\n", "btEx2", "1", "External2=1\r\n"},
    {"window position", "[General]\r\nLeft=-5\r\nTop=0x10\r\n", "top", "16", "Left=-5\r\nTop=16\r\n"},
    {"position unreadable", "[General]\r\nLeft=12.0\r\n", "left", "434", "Left=434\r\n"},
    {"port kept as text", "[General]\r\nPort=com3\r\n", "port", "com3", "Port=com3\r\n"},
    {"configuration file", "[General]\r\nCfgFile = /opt/x y.fpga\r\n", "cfgFile", "/opt/x y.fpga",
     "CfgFile=/opt/x y.fpga\r\n"},
    {"a comment goes, a foreign section stays in place",
     "; my panel\r\n[Mine]\r\nx = y\r\nnot a key\r\n[General]\r\n;old\r\nLeft=7\r\n", "left", "7",
     "[Mine]\r\nx=y\r\nnot a key\r\n\r\n[General]\r\nLeft=7\r\nTop=230\r\n"},
};

// Each case is a round trip. The value loads as the field takes it, the saved file holds that
// value, and a second load and save gives the same bytes.
TEST(SettingsTest, LoadsEachValueAsTheFieldTakesItAndSavesWhatWasTaken) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    const std::string path = dir / "Ombrix.ini";
    WriteText(path, c.file);
    TestForm form;
    General general = StartGeneral();
    Load(path, form.form, general);
    EXPECT_EQ(form.State(c.control, general), c.loaded);

    Save(path, form.form, general);
    const std::string saved = ReadText(path);
    EXPECT_NE(saved.find(c.savedPart), std::string::npos) << saved;
    // No ';' may appear anywhere, because Save drops every comment line.
    EXPECT_EQ(saved.find(';'), std::string::npos) << "a comment survived";
    // What was saved loads back to the same state and saves to the same file.
    ExpectLoadsAs(path, form, general);
    TestForm again;
    General againGeneral = StartGeneral();
    Load(path, again.form, againGeneral);
    Save(path, again.form, againGeneral);
    EXPECT_EQ(ReadText(path), saved);
  }
}

// Load must set combo indexes without currentIndexChanged, since the counter is connected to it.
// It must also check buttons without clicks, while fields whose value changes raise OnChanged
// once.
TEST(SettingsTest, LoadingRaisesTheFieldsChangeEventsOnly) {
  ScratchFolder dir;
  const std::string path = dir / "Ombrix.ini";
  // edPer1 keeps its design value; the others change.
  WriteText(path, "[Auto]\r\nPeriod1=10000000\r\n[ChannelA]\r\nPolarity=2\r\n");
  TestForm form;
  General general = StartGeneral();
  Load(path, form.form, general);
  EXPECT_EQ(form.changes["edPer1"], 0);
  EXPECT_EQ(form.changes["edPer2"], 1);
  EXPECT_EQ(form.changes["edDurB"], 1);
  EXPECT_EQ(form.State("cbPolA", general), "2");
  EXPECT_EQ(form.clicks, 0);
  EXPECT_EQ(form.selections, 0);
}

class ScopedEnv {
 public:
  // Each variable is saved and unset, so the test starts without it. The destructor puts back each
  // value, or unsets it again if none was saved.
  explicit ScopedEnv(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& name : names_) {
      const char* value = std::getenv(name.c_str());
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// nullopt keeps an unset variable apart from an empty one.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// COM1 and the lower-case usb3 key set their variables. USB2 was already set in the shell and
// keeps that value. The relative "ttyS1", the empty COM3, "/" and USB9 set nothing. The Ports
// section stays ahead of the model's sections on save.
TEST(SettingsTest, PortsPointTheLinkLibrariesAtDevicesAndAreKept) {
  const ScopedEnv env({"OMBRIX_COM1", "OMBRIX_COM2", "OMBRIX_COM3", "OMBRIX_COM4", "OMBRIX_USB1",
                       "OMBRIX_USB2", "OMBRIX_USB3", "OMBRIX_USB4", "OMBRIX_USB9"});
  ::setenv("OMBRIX_USB2", "/dev/from-shell", 1);
  ScratchFolder dir;
  const std::string path = dir / "Ombrix.ini";
  const std::string ports =
      "[Ports]\r\nCOM1=/dev/ttyUSB0\r\nusb3 = /dev/pts/7\r\nUSB2=/dev/ttyUSB1\r\nCOM2=ttyS1\r\nCOM3=\r\n"
      "COM4=/\r\nUSB9=/dev/ttyUSB9\r\n\r\n";
  WriteText(path, ports);
  TestForm form;
  General general = StartGeneral();
  Load(path, form.form, general);

  EXPECT_EQ(Env("OMBRIX_COM1"), "/dev/ttyUSB0");
  EXPECT_EQ(Env("OMBRIX_USB3"), "/dev/pts/7");
  EXPECT_EQ(Env("OMBRIX_USB2"), "/dev/from-shell");  // the environment wins
  for (const char* unset : {"OMBRIX_COM2", "OMBRIX_COM3", "OMBRIX_COM4", "OMBRIX_USB1", "OMBRIX_USB9"}) {
    EXPECT_EQ(Env(unset), std::nullopt) << unset;
  }

  Save(path, form.form, general);
  std::string kept = ports;
  // 7 is the length of "usb3 = "; Save removes the blanks around "=".
  kept.replace(kept.find("usb3 = "), 7, "usb3=");
  EXPECT_EQ(ReadText(path), kept + kDefaultFile);
}

TEST(SettingsTest, UnreadableFilesLoadDefaultsWhereTheyCannotBeRead) {
  // The fixed seed 7 makes the garbage the same on every run.
  std::mt19937 random(7);
  std::string garbage(256 * 1024, '\0');
  for (char& c : garbage) c = static_cast<char>(random() & 0xFF);

  std::string big = "[Auto]\r\nPeriod1=5\r\n[Junk]\r\n";
  while (big.size() < (10u << 20)) big += "key=value\r\nno key here\r\n";
  big += "[ChannelB]\r\nDelay=7\r\n";

  const std::string longValue(1 << 20, '1');
  // The file holds three 1 MiB pieces: a value of ones, a line with no key, and a section name.
  // The ones cannot be read and Period1 keeps 10, but Delay=3 after the long line is still read.
  const std::string longLine = "[Auto]\r\nPeriod1=" + longValue + "\r\n[ChannelA]\r\n" +
                               std::string(1 << 20, 'x') + "\r\nDelay=3\r\n[" + std::string(1 << 20, 'S') +
                               "]\r\nk=v\r\n";

  const struct {
    const char* name;
    const std::string& file;
    std::map<std::string, std::string> loaded;
  } cases[] = {
      {"binary garbage", garbage, {{"edPer1", "10"}, {"edDelA", "0"}, {"port", "None"}, {"cbSyncA", "1"}}},
      {"10 MiB", big, {{"edPer1", "5"}, {"edDelB", "7"}, {"edPer2", "10"}}},
      {"1 MiB lines", longLine, {{"edPer1", "10"}, {"edDelA", "3"}, {"edDurA", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    const std::string path = dir / "Ombrix.ini";
    WriteText(path, c.file);
    TestForm form;
    General general = StartGeneral();
    Load(path, form.form, general);
    for (const auto& [name, state] : c.loaded) EXPECT_EQ(form.State(name, general), state) << name;
    Save(path, form.form, general);
    ExpectLoadsAs(path, form, general);
    // Even from garbage, Save writes every section in full, ChannelE included.
    EXPECT_NE(ReadText(path).find("[ChannelE]\r\nDelay=0\r\nDuration=1\r\nPolarity=0\r\nMode=1\r\n\r\n"),
              std::string::npos);
  }
}

TEST(SettingsTest, FailuresLeaveTheFileAndTellWhy) {
  ScratchFolder dir;
  const std::string path = dir / "Ombrix.ini";
  const std::string old = "[General]\r\nLeft=1\r\n";
  WriteText(path, old);
  // Mode 0444 lets Load read the file but makes Save fail with "Permission denied", while the old
  // text stays.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  TestForm form;
  General general = StartGeneral();
  Load(path, form.form, general);  // a read-only file still reads
  EXPECT_EQ(general.left, 1);
  EXPECT_EQ(SaveError(path, form.form, general), "Cannot create file " + path + ": Permission denied");
  EXPECT_EQ(ReadText(path), old);

  // A folder where the file should be cannot be read.
  ASSERT_EQ(::mkdir((dir / "folder.ini").c_str(), 0755), 0);
  // A folder at the path makes Load throw rather than fall back to defaults.
  EXPECT_THROW(Load(dir / "folder.ini", form.form, general), std::runtime_error);

  // A form without the panel's controls is refused before anything is written.
  QWidget empty;
  WriteText(dir / "other.ini", old);
  // ControlsOf checks the form in table order, so the first missing control reported is edPer1,
  // and nothing is written.
  EXPECT_EQ(SaveError(dir / "other.ini", empty, general), "Settings: the form has no control edPer1");
  EXPECT_EQ(ReadText(dir / "other.ini"), old);
}

TEST(SettingsTest, PathFollowsTheExecutableOrFallsBackToTheUserFolder) {
  const ScopedEnv env({"XDG_CONFIG_HOME", "HOME"});
  ScratchFolder dir;
  ::mkdir((dir / "open").c_str(), 0755);
  ::mkdir((dir / "open/v1.2").c_str(), 0755);
  ::mkdir((dir / "closed").c_str(), 0755);
  WriteText(dir / "closed/kept.ini", "");
  // Mode 0555 makes "closed" unwritable. Only its existing kept.ini can be used there; any other
  // name falls back to the per-user folder.
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0555), 0);
  ::setenv("HOME", (dir / "home").c_str(), 1);

  const struct {
    const char* executable;  // inside the folder
    const char* xdg;         // null: unset
    std::string path;        // "~" for the folder
  } cases[] = {
      {"open/Ombrix", nullptr, "~/open/Ombrix.ini"},
      {"open/Ombrix.exe", nullptr, "~/open/Ombrix.ini"},
      {"open/my.panel.bin", nullptr, "~/open/my.panel.ini"},
      {"open/.hidden", nullptr, "~/open/.hidden.ini"},
      {"open/v1.2/Ombrix", nullptr, "~/open/v1.2/Ombrix.ini"},
      {"closed/kept", nullptr, "~/closed/kept.ini"},  // the file is there
      {"closed/Ombrix", nullptr, "~/home/.config/Ombrix/Ombrix.ini"},
      {"closed/Ombrix", "/xdg", "/xdg/Ombrix/Ombrix.ini"},
      {"closed/Ombrix", "relative", "~/home/.config/Ombrix/Ombrix.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + (c.xdg ? std::string(" XDG=") + c.xdg : ""));
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::string want = c.path;
    // A leading '~' in a case stands for the scratch folder.
    if (want[0] == '~') want = dir.path() + want.substr(1);
    EXPECT_EQ(FilePathFor(dir / c.executable), want);
  }

  // The per-user folder is made when the file is first saved.
  ::unsetenv("XDG_CONFIG_HOME");
  TestForm form;
  // Saving to the per-user path creates the missing .config/Ombrix folders.
  Save(FilePathFor(dir / "closed/Ombrix"), form.form, StartGeneral());
  EXPECT_FALSE(ReadText(dir / "home/.config/Ombrix/Ombrix.ini").empty());

  // The running test binary sits in a writable folder.
  const std::string own = FilePath();
  // The test binary is named settings_test, so its own settings file sits beside it as
  // settings_test.ini.
  EXPECT_EQ(own.substr(own.find_last_of('/') + 1), "settings_test.ini");
}

}  // namespace
}  // namespace ombrix::app::settings

int main(int argc, char** argv) {
  // The platform must be set before QApplication is built, so widgets can exist with no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
