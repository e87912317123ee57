// The main window's layout against one table: every control's name, class,
// parent, caption or items, geometry, tag and range, the tab order, the menu
// and the window itself.
#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "app/Contact.h"
#include "app/TestSupport.h"
#include "controls/Floatedit.h"
#include "model/Parameters.h"
#include "model/Setup.h"
#include "model/text/IniFile.h"

namespace ombrix::app {
namespace {

using controls::TFloatEdit;
using ombrix::testing::ScratchFolder;
using testing::RecordingDialogs;

// The five widget classes the table tells apart; the switch in EveryControlAsTheTableSays checks
// each row's widget against its Qt class by this kind.
enum class Kind { kGroupBox, kLabel, kField, kCombo, kButton };

// A width of -1 turns off the exact width check; a label must instead be at least as wide as its
// text's horizontal advance in its own font.
constexpr int kSizedToText = -1;  // labels are as wide as their text

// One expected widget: object name, kind, the object name of its parent widget, caption or item
// marker, geometry relative to that parent, the "Tag" property, and for fields the minimum value.
struct Control {
  std::string name;
  Kind kind;
  std::string parent;
  std::string text;  // caption; for combo boxes "source" or "output" (their item list)
  int left, top, width, height;
  int tag;
  double minValue = 0;  // fields only
};

// Expected items of a source combo box in index order; the index is what Shown reads, so order and
// count both matter.
const QStringList kSourceItems = {"Disabled",   "Auto 1",     "Auto 2",    "Ext 1 Rise",
                                  "Ext 1 Fall", "Ext 2 Rise", "Ext 2 Fall"};
const QStringList kOutputItems = {"Pulse High", "Pulse Low", "Level High", "Level Low"};

// Where a role's control sits in its group box, as the panel is designed.
struct Place {
  const char* prefix;  // of the object name; the unit's digit or letter follows
  Kind kind;
  int left, width;
  double minValue;  // fields only
};

// Maps a role to its name prefix, kind, left edge, width and field minimum. Period, dead time and
// source sit at 48; enable, external and delay at 168; duration at 320; output at 448 and 81 wide.
// kSource, and any role not listed, falls out of the switch to the final return.
Place PlaceOf(model::Role role) {
  switch (role) {
    case model::Role::kPeriod:
      // Field minima differ by role: 0.02 for periods, -0.001 for dead times and delays, 0.01 for
      // durations.
      return {"edPer", Kind::kField, 48, 73, 0.02};
    case model::Role::kEnable:
      return {"btEn", Kind::kButton, 168, 73, 0};
    case model::Role::kDead:
      return {"edDt", Kind::kField, 48, 73, -0.001};
    case model::Role::kExternal:
      return {"btEx", Kind::kButton, 168, 73, 0};
    case model::Role::kDelay:
      return {"edDel", Kind::kField, 168, 73, -0.001};
    case model::Role::kDuration:
      return {"edDur", Kind::kField, 320, 73, 0.01};
    case model::Role::kOutput:
      return {"cbPol", Kind::kCombo, 448, 81, 0};
    case model::Role::kSource:
      break;
  }
  return {"cbSync", Kind::kCombo, 48, 73, 0};
}

// Roles whose unit is a channel number, named by a letter; the other roles' units are numbered 1
// or 2.
bool OnChannel(model::Role role) {
  return role == model::Role::kDelay || role == model::Role::kDuration || role == model::Role::kOutput ||
         role == model::Role::kSource;
}

// The name of the control of the parameter table's row `index`.
std::string ControlNameAt(int index) {
  // Example: a delay with unit 3 gives 'A' + 2 = 'C' and so "edDelC"; a period with unit 2 gives
  // "edPer2".
  const model::Parameter& p = model::ParameterAt(index);
  const std::string unit =
      OnChannel(p.role) ? std::string(1, char('A' + p.unit - 1)) : std::to_string(p.unit);
  return PlaceOf(p.role).prefix + unit;
}

// The group box that holds the control of a parameter.
std::string BoxOf(const model::Parameter& p) {
  // Channel roles go to GroupBoxA..E by letter; dead time and external with unit 1 go to GroupBox3
  // (1 + 2), unit 2 to GroupBox4; period and enable go to GroupBox1 or GroupBox2.
  if (OnChannel(p.role)) return "GroupBox" + std::string(1, char('A' + p.unit - 1));
  const bool input = p.role == model::Role::kDead || p.role == model::Role::kExternal;
  return "GroupBox" + std::to_string(p.unit + (input ? 2 : 0));
}

// Expected layout: four generator boxes with two labels each (Label31..Label38), five channel
// boxes with six labels each, then one control for each row of the parameter table.
std::vector<Control> LayoutTable() {
  std::vector<Control> t = {
      {"GroupBox1", Kind::kGroupBox, "Client", " Auto Generator 1  ", 8, 8, 265, 57, 0},
      {"Label32", Kind::kLabel, "GroupBox1", "Period:", 8, 27, kSizedToText, 13, 0},
      {"Label33", Kind::kLabel, "GroupBox1", "uS", 128, 27, kSizedToText, 13, 0},

      {"GroupBox2", Kind::kGroupBox, "Client", " Auto Generator 2  ", 280, 8, 265, 57, 0},
      {"Label31", Kind::kLabel, "GroupBox2", "Period:", 8, 27, kSizedToText, 13, 0},
      {"Label34", Kind::kLabel, "GroupBox2", "uS", 128, 27, kSizedToText, 13, 0},

      {"GroupBox3", Kind::kGroupBox, "Client", " External Sync. 1 ", 8, 72, 265, 57, 0},
      {"Label35", Kind::kLabel, "GroupBox3", "Dtime:", 8, 27, kSizedToText, 13, 0},
      {"Label36", Kind::kLabel, "GroupBox3", "uS", 128, 27, kSizedToText, 13, 0},

      {"GroupBox4", Kind::kGroupBox, "Client", " External Sync. 2 ", 280, 72, 265, 57, 0},
      {"Label37", Kind::kLabel, "GroupBox4", "Dtime:", 8, 27, kSizedToText, 13, 0},
      {"Label38", Kind::kLabel, "GroupBox4", "uS", 128, 27, kSizedToText, 13, 0},
  };
  // The five channel boxes share one pattern; Label1..Label30, six per box.
  for (int i = 0; i < 5; ++i) {
    // Box letters run A..E; labels number 6i+1..6i+6, so channel C (i = 2) holds Label13..Label18.
    const std::string x(1, char('A' + i));
    const std::string box = "GroupBox" + x;
    auto label = [&](int k) { return "Label" + std::to_string(6 * i + k); };
    // Boxes stack 64 pixels apart from 136: channel E starts at 136 + 256 = 392 and, 57 tall, ends
    // at 449.
    const std::vector<Control> rows = {
        {box, Kind::kGroupBox, "Client", " Channel " + x + " ", 8, 136 + 64 * i, 537, 57, 0},
        {label(1), Kind::kLabel, box, "Sync.:", 8, 27, kSizedToText, 13, 0},
        {label(2), Kind::kLabel, box, "Delay:", 128, 27, kSizedToText, 13, 0},
        {label(3), Kind::kLabel, box, "uS", 248, 27, kSizedToText, 13, 0},
        {label(4), Kind::kLabel, box, "Duration:", 272, 27, kSizedToText, 13, 0},
        {label(5), Kind::kLabel, box, "uS", 400, 27, kSizedToText, 13, 0},
        {label(6), Kind::kLabel, box, "Out:", 424, 27, kSizedToText, 13, 0},
    };
    t.insert(t.end(), rows.begin(), rows.end());
  }
  // A control for every parameter of the model's table.
  for (int i = 0; i < model::kParameterCount; ++i) {
    const model::Parameter& p = model::ParameterAt(i);
    const Place place = PlaceOf(p.role);
    // Buttons expect the caption "Enable" and fields no text; combo boxes get the marker "source"
    // or "output", which the combo check turns into kSourceItems or kOutputItems.
    const std::string text = place.kind == Kind::kButton      ? "Enable"
                             : place.kind != Kind::kCombo     ? ""
                             : p.role == model::Role::kSource ? "source"
                                                              : "output";
    // Every parameter control sits at top 24 and is 21 high; its Tag is the parameter's unit.
    t.push_back({ControlNameAt(i), place.kind, BoxOf(p), text, place.left, 24, place.width, 21, p.unit,
                 place.minValue});
  }
  return t;
}

// The expected focus chain inside the client area. The Enable and External buttons are absent
// because they take no focus. The generator boxes come first, then channels A to E, each left to
// right.
const char* const kTabOrder[] = {"edPer1",  "edPer2", "edDt1",   "edDt2",  "cbSyncA", "edDelA",
                                 "edDurA",  "cbPolA", "cbSyncB", "edDelB", "edDurB",  "cbPolB",
                                 "cbSyncC", "edDelC", "edDurC",  "cbPolC", "cbSyncD", "edDelD",
                                 "edDurD",  "cbPolD", "cbSyncE", "edDelE", "edDurE",  "cbPolE"};

struct MenuItem {
  const char* name;
  const char* menu;
  int position;      // in its menu
  const char* text;  // empty for a separator
  int tag;
  bool radio;  // checkable, in the port group
};

// Port items carry tags 1..8, the numbers PortItem takes; separators sit at positions 4, 9 and 11.
// MnSetups appears as an item of MnDev at position 3, and MnSetups holds only MnSetupSave until it
// is first shown.
const MenuItem kMenu[] = {
    {"MnUSB1", "MnPort", 0, "USB 1", 1, true},
    {"MnUSB2", "MnPort", 1, "USB 2", 2, true},
    {"MnUSB3", "MnPort", 2, "USB 3", 3, true},
    {"MnUSB4", "MnPort", 3, "USB 4", 4, true},
    {"N1", "MnPort", 4, "", 0, false},
    {"MnCOM1", "MnPort", 5, "COM 1", 5, true},
    {"MnCOM2", "MnPort", 6, "COM 2", 6, true},
    {"MnCOM3", "MnPort", 7, "COM 3", 7, true},
    {"MnCOM4", "MnPort", 8, "COM 4", 8, true},
    {"N2", "MnPort", 9, "", 0, false},
    {"MnClose", "MnPort", 10, "Close Port", 0, false},
    {"N3", "MnPort", 11, "", 0, false},
    {"MnExit", "MnPort", 12, "E&xit", 0, false},
    {"MnRcfg", "MnDev", 0, "Re&configurate FPGA", 0, false},
    {"MnRld", "MnDev", 1, "Re&load all parameters", 0, false},
    {"MnDiag", "MnDev", 2, "&Timing diagram...", 0, false},
    {"MnSetups", "MnDev", 3, "&Setups", 0, false},
    {"MnSetupSave", "MnSetups", 0, "&Save setup as...", 0, false},
    {"MnAbout", "MnHelp", 0, "About", 0, false},
};

class LayoutTest : public ::testing::Test {
 protected:
  // The settings path points into an empty scratch folder. The constructor runs FormCreate, which
  // loads settings and starts Timer1; stopping it keeps polls from running while later tests spin
  // the event loop.
  void SetUp() override {
    dialogs_ = std::make_shared<RecordingDialogs>();
    // No settings file: the window comes up as designed, no port selected.
    form_ = std::make_unique<TMainForm>(dir_ / "Ombrix.ini", dialogs_);
    form_->Timer1->stop();
  }

  // Members are destroyed in reverse order, so form_ goes before dialogs_ and the scratch folder.
  ScratchFolder dir_;
  std::shared_ptr<RecordingDialogs> dialogs_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(LayoutTest, EveryControlAsTheTableSays) {
  const std::vector<Control> table = LayoutTable();
  // 9 boxes; 38 labels (8 generator + 30 channel); 14 fields (2 periods, 2 dead times, 5 delays, 5
  // durations); 10 combo boxes (5 sources, 5 outputs); 4 buttons (2 enable, 2 external). That is
  // 75 rows, so the parameter table must have 28 rows.
  ASSERT_EQ(table.size(), 9u + 38u + 14u + 10u + 4u);  // boxes, labels, fields, combo boxes, buttons
  for (const Control& c : table) {
    SCOPED_TRACE(c.name);
    // findChild searches recursively and returns one match; the second test checks that each
    // parameter's name matches exactly one widget.
    auto* w = form_->findChild<QWidget*>(QString::fromStdString(c.name));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->parentWidget(), nullptr);
    EXPECT_EQ(w->parentWidget()->objectName().toStdString(), c.parent);
    // A widget without a Tag property yields 0 from toInt, which is what boxes and labels expect.
    EXPECT_EQ(w->property("Tag").toInt(), c.tag);
    const QRect g = w->geometry();
    EXPECT_EQ(g.left(), c.left);
    EXPECT_EQ(g.top(), c.top);
    EXPECT_EQ(g.height(), c.height);
    if (c.width != kSizedToText) {
      EXPECT_EQ(g.width(), c.width);
    }
    switch (c.kind) {
      case Kind::kGroupBox: {
        auto* box = qobject_cast<QGroupBox*>(w);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->title().toStdString(), c.text);
        break;
      }
      case Kind::kLabel: {
        auto* label = qobject_cast<QLabel*>(w);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), c.text);
        // The label's width must cover its text in its own font, so no caption is clipped whatever
        // sans font was matched.
        EXPECT_GE(g.width(), label->fontMetrics().horizontalAdvance(label->text()));
        break;
      }
      case Kind::kField: {
        // Each field must show fixed format with 2 digits and precision 10, check its range from
        // the role's minimum up to 10000000, and have a change handler assigned.
        auto* field = dynamic_cast<TFloatEdit*>(w);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->Format(), model::text::ffFixed);
        EXPECT_EQ(field->Digits(), 2);
        EXPECT_EQ(field->Precision(), 10);
        EXPECT_TRUE(field->MinMaxCheck());
        EXPECT_EQ(field->MinValue(), c.minValue);
        EXPECT_EQ(field->MaxValue(), 10000000.0);
        EXPECT_TRUE(field->ValueVisible());
        EXPECT_TRUE(field->OnChanged);
        break;
      }
      case Kind::kCombo: {
        auto* combo = qobject_cast<QComboBox*>(w);
        ASSERT_NE(combo, nullptr);
        EXPECT_FALSE(combo->isEditable());
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        // The whole list is compared, so an extra, missing or reordered item fails.
        EXPECT_EQ(items, c.text == "source" ? kSourceItems : kOutputItems);
        break;
      }
      case Kind::kButton: {
        auto* button = qobject_cast<QToolButton*>(w);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), c.text);
        EXPECT_TRUE(button->isCheckable());
        // NoFocus keeps the buttons out of the tab chain that kTabOrder describes.
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
        break;
      }
    }
  }

  // The other way round: every widget in the client area and in its boxes
  // is one of the table's.
  std::set<std::string> names;
  for (const Control& c : table) names.insert(c.name);
  // The client area and every group box under it; only direct children are taken, so the widgets a
  // control builds inside itself are not counted. A child whose name is not in the set, an empty
  // name included, counts 0 and fails.
  std::vector<QWidget*> parents = {form_->Client};
  for (QGroupBox* box : form_->Client->findChildren<QGroupBox*>()) parents.push_back(box);
  for (QWidget* parent : parents)
    for (QWidget* child : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      EXPECT_EQ(names.count(child->objectName().toStdString()), 1u)
          << "unexpected " << child->metaObject()->className() << " '" << child->objectName().toStdString()
          << "' in " << parent->objectName().toStdString();
}

// A value of parameter `p` away from its default and inside its field's
// range.
double ChangedValue(const model::Parameter& p) {
  // Examples: a time with default 5 gives 6.5; a switch flips 0 to 1 or 1 to 0; a choice with
  // default 0 and max 6 gives fmod(2, 7) = 2, and one with default 3 and max 3 gives fmod(5, 4) =
  // 1. An unlisted kind takes the choice formula.
  switch (p.kind) {
    case model::Kind::kTime:
      return p.def + 1.5;
    case model::Kind::kSwitch:
      return 1 - p.def;
    case model::Kind::kChoice:
      break;
  }
  return std::fmod(p.def + 2, p.max + 1);
}

// Reads a control as a number: a field's value, a button as 1 or 0, otherwise the combo index. The
// TFloatEdit check comes first, then any QAbstractButton.
double Shown(QWidget* control) {
  if (auto* field = dynamic_cast<TFloatEdit*>(control)) return field->Value();
  if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->isChecked() ? 1 : 0;
  return qobject_cast<QComboBox*>(control)->currentIndex();
}

// The inverse of Shown; a combo index is truncated to int.
void Show(QWidget* control, double value) {
  if (auto* field = dynamic_cast<TFloatEdit*>(control)) {
    field->SetValue(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    button->setChecked(value != 0);
  } else {
    qobject_cast<QComboBox*>(control)->setCurrentIndex(static_cast<int>(value));
  }
}

// One parameter changed at a time: its value lands in the settings file under
// its own section and key and nowhere else, and comes back into its own
// control and no other.
TEST_F(LayoutTest, EachParameterHasOneControlThatTheSettingsFileKeepsUnderItsKey) {
  const std::string path = form_->SettingsPath();
  const model::Setup defaults = model::PanelDefaults();
  for (int i = 0; i < model::kParameterCount; ++i) {
    const model::Parameter& p = model::ParameterAt(i);
    SCOPED_TRACE(std::string(p.name));
    const QList<QWidget*> found = form_->findChildren<QWidget*>(QString::fromStdString(ControlNameAt(i)));
    ASSERT_EQ(found.size(), 1);
    QWidget* const control = found[0];

    // Removing the file makes LoadSettings bring back the defaults, so no earlier round's change
    // carries into this one.
    std::filesystem::remove(path);
    form_->LoadSettings();  // every control at its default
    model::Setup changed = defaults;
    // Only row i differs from the defaults.
    changed[i] = ChangedValue(p);
    Show(control, changed[i]);
    form_->SaveSettings();
    // SaveSettings reports a failure through a kError dialog, which the recording dialogs keep;
    // none means the file was written.
    ASSERT_TRUE(dialogs_->messages.empty());

    const model::text::IniFile ini = model::text::IniFile::FromFile(path);
    // The key must exist, and the whole file read back must equal the changed setup, so no other
    // key holds a different value.
    EXPECT_TRUE(ini.Find(p.section, p.key).has_value());
    EXPECT_TRUE(model::SetupFromIni(ini) == changed);

    // Putting the control back to its default first proves that LoadSettings takes the value from
    // the file.
    Show(control, defaults[i]);
    form_->LoadSettings();
    for (int j = 0; j < model::kParameterCount; ++j) {
      QWidget* other = form_->findChild<QWidget*>(QString::fromStdString(ControlNameAt(j)));
      ASSERT_NE(other, nullptr);
      // Only control i may show a non-default value after loading.
      EXPECT_EQ(Shown(other), changed[j]) << ControlNameAt(j);
    }
  }
}

TEST_F(LayoutTest, TabOrderRunsThroughTheBoxesInOrder) {
  std::vector<std::string> order;
  // Walks Qt's circular focus chain once from edPer1, keeping only tab-focusable widgets inside
  // the client area, so the menu and status bar drop out.
  QWidget* start = form_->edPer1;
  QWidget* w = start;
  do {
    if ((w->focusPolicy() & Qt::TabFocus) && form_->Client->isAncestorOf(w))
      order.push_back(w->objectName().toStdString());
    w = w->nextInFocusChain();
  } while (w != start);
  EXPECT_EQ(order, std::vector<std::string>(std::begin(kTabOrder), std::end(kTabOrder)));
}

TEST_F(LayoutTest, MenuItemsInTheirPlaces) {
  QMenuBar* bar = form_->menuBar();
  // Three top menus, Port, Device and Help, in that order; only the Port menu's tag is checked,
  // and it must be 1.
  ASSERT_EQ(bar->actions().size(), 3);
  const std::pair<QMenu*, const char*> tops[] = {
      {form_->MnPort, "&Port"}, {form_->MnDev, "&Device"}, {form_->MnHelp, "&Help"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bar->actions()[i], tops[i].first->menuAction());
    EXPECT_EQ(tops[i].first->title(), QString(tops[i].second));
  }
  EXPECT_EQ(form_->MnPort->objectName(), QString("MnPort"));
  EXPECT_EQ(form_->MnPort->property("Tag").toInt(), 1);

  std::map<std::string, int> itemsPerMenu;
  for (const MenuItem& m : kMenu) {
    SCOPED_TRACE(m.name);
    // The recursive search finds MnSetups even though it is a submenu of MnDev.
    auto* menu = form_->findChild<QMenu*>(m.menu);
    ASSERT_NE(menu, nullptr);
    ++itemsPerMenu[m.menu];
    // The position must exist before it is used as an index.
    ASSERT_LT(m.position, menu->actions().size());
    QAction* a = menu->actions()[m.position];
    EXPECT_EQ(a->objectName().toStdString(), m.name);
    EXPECT_EQ(a->property("Tag").toInt(), m.tag);
    EXPECT_EQ(a->isSeparator(), std::string(m.text).empty());
    if (!a->isSeparator()) {
      EXPECT_EQ(a->text().toStdString(), m.text);
    }
    EXPECT_EQ(a->isCheckable(), m.radio);
    // An item is a radio item exactly when it belongs to PortGroup; with no settings file no port
    // is selected, so none is checked.
    EXPECT_EQ(a->actionGroup() == form_->PortGroup, m.radio);
    EXPECT_FALSE(a->isChecked());
  }
  // Each menu must hold as many actions as the table has rows for it, so no item is unlisted.
  for (const auto& [menu, count] : itemsPerMenu)
    EXPECT_EQ(form_->findChild<QMenu*>(QString::fromStdString(menu))->actions().size(), count) << menu;
  // ExclusiveOptional lets every port item be unchecked at once, as when no port is selected.
  EXPECT_EQ(form_->PortGroup->exclusionPolicy(), QActionGroup::ExclusionPolicy::ExclusiveOptional);
  EXPECT_EQ(form_->MnExit->shortcut(), QKeySequence(Qt::ALT | Qt::Key_X));
  // PortItem skips the separator at position 4: port 5 maps to position 5, MnCOM1, whose tag is 5.
  for (int port = 1; port <= 8; ++port) EXPECT_EQ(form_->PortItem(port)->property("Tag").toInt(), port);
}

TEST_F(LayoutTest, FixedWindowWithClientAreaBelowTheMenu) {
  form_->show();
  // Geometry is checked only once the window is exposed, so the menu bar has its real height.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  const int menuHeight = form_->menuBar()->geometry().height();
  EXPECT_EQ(form_->menuBar()->geometry().top(), 0);
  // 553 wide and 476 below the menu bar, of which the status bar takes 19, leaving the client area
  // 457 high; equal minimum and maximum sizes mean no resizing.
  EXPECT_EQ(form_->size(), QSize(553, menuHeight + 476));
  EXPECT_EQ(form_->minimumSize(), form_->maximumSize());
  EXPECT_EQ(form_->Client->geometry(), QRect(0, menuHeight, 553, 476 - 19));
  EXPECT_EQ(form_->StatusBar->geometry(), QRect(0, menuHeight + 476 - 19, 553, 19));
  EXPECT_EQ(form_->StatusBar->objectName(), QString("StatusBar"));
  // Panel 0 is fixed at 120 pixels; panel 1 stretches over the rest of the 553.
  EXPECT_EQ(form_->Panels[0]->width(), 120);
  EXPECT_GT(form_->Panels[1]->width(), 300);
  EXPECT_FALSE(form_->StatusBar->isSizeGripEnabled());

  const Qt::WindowFlags flags = form_->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);

  // 8 points and proportional, whichever sans family was matched.
  EXPECT_EQ(form_->font().pointSize(), 8);
  EXPECT_EQ(form_->font().styleHint(), QFont::SansSerif);
  EXPECT_FALSE(QFontInfo(form_->font()).fixedPitch());

  EXPECT_EQ(form_->Timer1->objectName(), QString("Timer1"));
  // The interval stays 300 ms even though SetUp stopped the timer.
  EXPECT_EQ(form_->Timer1->interval(), 300);
}

TEST_F(LayoutTest, FocusRestsOnTheStatusBarAtStart) {
  form_->show();
  QApplication::setActiveWindow(form_.get());
  // Only an active window reports a focus widget, so the test waits for activation.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  EXPECT_EQ(QApplication::focusWidget(), form_->StatusBar);
}

TEST_F(LayoutTest, AboutBoxNamesTheModelTheContactAndTheVersion) {
  // trigger() runs the handler at once; RecordingDialogs records the message instead of showing a
  // box.
  form_->MnAbout->trigger();
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kInformation);
  EXPECT_EQ(dialogs_->messages[0].caption, "Information");
  EXPECT_EQ(dialogs_->messages[0].text, std::string("Programmable Pulse Generator Ombrix-5\ne-mail: ") +
                                            OMBRIX_CONTACT + "\nweb: " + OMBRIX_HOMEPAGE +
                                            "\nSoftware version " + OMBRIX_VERSION);
}

// The Enable buttons' two states read at a glance: their colours differ
// plainly, while size, caption and focus stay as designed.
TEST_F(LayoutTest, EnableButtonsLookPlainlyDifferentDownAndUp) {
  form_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  // Mean red, green and blue over every pixel of the button's grabbed image, each on the 0..255
  // scale.
  const auto mean = [](QToolButton* button) {
    const QImage image = button->grab().toImage();
    double r = 0, g = 0, b = 0;
    const int n = image.width() * image.height();
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        r += c.red();
        g += c.green();
        b += c.blue();
      }
    }
    return std::array<double, 3>{r / n, g / n, b / n};
  };
  for (QToolButton* button : {form_->btEn1, form_->btEn2, form_->btEx1, form_->btEx2}) {
    SCOPED_TRACE(button->objectName().toStdString());
    button->setChecked(false);
    const std::array<double, 3> up = mean(button);
    button->setChecked(true);
    const std::array<double, 3> down = mean(button);
    // Euclidean distance between the two mean colours; for example up (230, 230, 230) and down
    // (70, 170, 70) give sqrt(160² + 60² + 160²) ≈ 234, above the threshold of 100.
    const double distance =
        std::sqrt(std::pow(up[0] - down[0], 2) + std::pow(up[1] - down[1], 2) + std::pow(up[2] - down[2], 2));
    EXPECT_GT(distance, 100) << "up and down look alike";
    // Styling may change colours only: the size stays 73 by 21, the caption "Enable", and the
    // button takes no focus.
    EXPECT_EQ(button->size(), QSize(73, 21));
    EXPECT_EQ(button->text(), "Enable");
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
  }
}

TEST(ModeOf, OutputFormDecidesSourceAndInversion) {
  struct Case {
    int source, output, mode;
  };
  // Pulse High gives the source, Pulse Low the source + 8 (6, 1 gives 14), Level High 8 and Level
  // Low 0 whatever the source. Source -1 with a pulse form gives -1; an output outside 0..3 gives
  // 0.
  const Case cases[] = {
      {0, 0, 0},   {1, 0, 1},   {6, 0, 6},  // Pulse High: the source
      {1, 1, 9},   {6, 1, 14},  {0, 1, 8},  // Pulse Low: source + 8
      {5, 2, 8},   {0, 2, 8},               // Level High: 8 whatever the source
      {5, 3, 0},   {-1, 3, 0},              // Level Low: 0
      {-1, 0, -1}, {-1, 1, -1},             // no source chosen
      {3, -1, 0},  {3, 4, 0},               // no output form chosen
  };
  for (const Case& c : cases)
    EXPECT_EQ(TMainForm::ModeOf(c.source, c.output), c.mode) << c.source << ", " << c.output;
}

TEST(ApplicationErrorText, FullStopAddedAfterCharactersAboveIt) {
  // A full stop is added only when the last byte, as an unsigned char, is above '.'; '!' and '-'
  // are below it, '/' is above, bytes of 128 and up count as above, and empty text stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"Tx data error: device busy.", "Tx data error: device busy."},
      {"IO error: device not responding", "IO error: device not responding."},
      {"", ""},
      {"FPGA configuration error!", "FPGA configuration error!"},  // '!' lies below '.'
      {"value -", "value -"},                                      // '-' just below '.'
      {"path /", "path /."},                                       // '/' just above
      {"\xc3\xa9", "\xc3\xa9."},                                   // 8-bit characters count as above
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ApplicationErrorText(in), out) << in;
}

}  // namespace
}  // namespace ombrix::app
