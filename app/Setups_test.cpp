// The Device menu's Setups submenu: the panel's setup saved under a name in
// the store every front shares, the stored setups listed, and one recalled
// into the controls and sent to the simulated instrument on COM1.
#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/SetupNameDialog.h"
#include "app/TestSupport.h"
#include "controls/Floatedit.h"
#include "model/SetupStore.h"
#include "ombrix.h"
#include "sim/Simulator.h"
#include "testing/Process.h"

#ifndef OMBRIX_CTL
// An empty path means the command-line program is absent; the first test then records a failure
// instead of running it.
#define OMBRIX_CTL ""
#endif

namespace ombrix::app {
namespace {

using model::Role;
using ombrix::testing::ScratchFolder;
using testing::RecordingDialogs;
using testing::RegisterWrites;
using testing::Write;
using Writes = std::vector<Write>;

// A setup unlike the panel's defaults in every parameter but one, and the
// registers a send-all of it writes, in order.
model::Setup NightSetup() {
  model::Setup s;
  const std::pair<Role, int> times[] = {{Role::kPeriod, 1},   {Role::kPeriod, 2},   {Role::kDead, 1},
                                        {Role::kDead, 2},     {Role::kDelay, 1},    {Role::kDuration, 1},
                                        {Role::kDelay, 2},    {Role::kDuration, 2}, {Role::kDelay, 3},
                                        {Role::kDuration, 3}, {Role::kDelay, 4},    {Role::kDuration, 4},
                                        {Role::kDelay, 5},    {Role::kDuration, 5}};
  // Paired by position with `times`: for example, times[0] (period of unit 1) gets 10 and times[1]
  // (period of unit 2) gets 2.5.
  const double values[] = {10, 2.5, 0.5, 0, 1.5, 1.5, 0.125, 0.01, 100, 2, 0, 10, 1e7, 0.5};
  for (std::size_t i = 0; i < std::size(times); ++i) s.Set(times[i].first, times[i].second, values[i]);
  // Indexed by channel - 1, so channel 1 takes source 1 and output 0, and channel 5 takes source 5
  // and output 0.
  const int sources[] = {1, 6, 3, 2, 5};
  const int outputs[] = {0, 1, 2, 3, 0};
  for (int channel = 1; channel <= model::kChannels; ++channel) {
    s.Set(Role::kSource, channel, sources[channel - 1]);
    s.Set(Role::kOutput, channel, outputs[channel - 1]);
  }
  s.Set(Role::kEnable, 1, 1);
  s.Set(Role::kEnable, 2, 0);
  s.Set(Role::kExternal, 1, 1);
  s.Set(Role::kExternal, 2, 1);
  return s;
}

// The (register, value) pairs RegisterWrites should find in the simulator log, in this order; the
// recall test also checks each register's final content against them.
const Writes kNightWrites = {
    {0, 999},  {1, 249}, {2, 50},          {3, 0},      {4, 150},  {5, 149}, {6, 1},
    {7, 13},   {8, 0},   {9, 14},          {10, 10000}, {11, 199}, {12, 8},  {13, 0},
    {14, 999}, {15, 0},  {16, 1000000000}, {17, 49},    {18, 5},   {19, 13},
};

class SetupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared store lies under the configuration folder.
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    testing::WriteFile(dir_ / "Ombrix.fpga", sim::BuiltinImage());
    sim::Options options;
    options.linkPath = dir_ / "COM1";
    sim_ = std::make_unique<sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    setenv("OMBRIX_COM1", (dir_ / "COM1").c_str(), 1);

    form_ = std::make_unique<TMainForm>(dir_ / "Ombrix.ini", dialogs_);
    form_->Timer1->setInterval(std::chrono::hours(1));
    // Port 5 is COM1, the port whose environment variable points at this simulator.
    form_->SelectPort(5);
    ASSERT_EQ(form_->CurPort, 5);
    // Resets the controls to the panel defaults so every test starts from the same values, and the
    // assertion that follows shows that neither this nor opening the port wrote anything to the
    // simulator.
    ShowSetup(Controls(), model::PanelDefaults());
    ASSERT_TRUE(sim_->Log().empty());
  }

  void TearDown() override {
    // Closes the library's port before the form goes, and drops XDG_CONFIG_HOME so nothing that
    // runs afterwards uses this scratch store.
    Ombrix_ClosePort();
    form_.reset();
    unsetenv("XDG_CONFIG_HOME");
  }

  // Looks the controls up by object name on each call instead of keeping the array.
  ParameterControls Controls() const { return FindControls(*form_); }
  model::Setup Shown() const { return ReadSetup(Controls()); }
  static model::SetupStore Store() { return model::SetupStore::Default(); }

  // The submenu as it shows when opened: the text of each item after the
  // save item and the separator.
  std::vector<std::string> Listed() {
    // Emitting aboutToShow makes the form rebuild the submenu as it would on a real opening; the
    // save item and the separator are expected first, and disabled items are marked so a
    // placeholder can be told from a setup name.
    emit form_->MnSetups->aboutToShow();
    const QList<QAction*> items = form_->MnSetups->actions();
    EXPECT_GE(items.size(), 3);
    EXPECT_EQ(items.value(0), form_->MnSetupSave);
    EXPECT_TRUE(items.value(1) && items.value(1)->isSeparator());
    std::vector<std::string> texts;
    for (int i = 2; i < items.size(); ++i)
      texts.push_back((items[i]->isEnabled() ? "" : "disabled: ") + items[i]->text().toStdString());
    return texts;
  }

  QAction* Item(const std::string& text) {
    emit form_->MnSetups->aboutToShow();
    for (QAction* a : form_->MnSetups->actions())
      if (a->text().toStdString() == text) return a;
    // No item has that text, including when the setup was never stored.
    return nullptr;
  }

  ScratchFolder dir_;
  std::unique_ptr<sim::Simulator> sim_;
  std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TMainForm> form_;
};

TEST_F(SetupsTest, SavedFromThePanelIsListedByTheSharedStore) {
  form_->edDelB->SetValue(3.75);
  // Changes a field, a combo box and a switch, so the saved setup differs from the defaults in all
  // three kinds of control.
  form_->cbSyncC->setCurrentIndex(3);
  form_->btEn2->setChecked(false);
  const model::Setup panel = Shown();

  dialogs_->setupName = "bench-1";
  form_->MnSetupSave->trigger();
  EXPECT_TRUE(dialogs_->messages.empty());
  EXPECT_EQ(dialogs_->setupNameAsked, 1);
  // Empty because the store held nothing when the first name was asked.
  EXPECT_TRUE(dialogs_->storedWhenAsked.empty());
  EXPECT_EQ(Store().Folder(), dir_ / "config/Ombrix/setups");
  EXPECT_EQ(Store().Names(), std::vector<std::string>{"bench-1"});
  EXPECT_EQ(Store().Recall("bench-1"), panel);
  EXPECT_EQ(Listed(), std::vector<std::string>{"bench-1"});
  if (std::string(OMBRIX_CTL).empty()) {
    ADD_FAILURE() << "ombrixctl is not built: the command line's list was not checked";
  } else {
    const ombrix::testing::Ran listed = ombrix::testing::RunProgram({OMBRIX_CTL, "setup", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "bench-1\n");
  }

  // Saving under a stored name replaces that setup, once the dialog was told
  // which names are stored.
  form_->edDelB->SetValue(4);
  // RecordingDialogs still answers "bench-1", so this save lands on the stored name.
  form_->MnSetupSave->trigger();
  EXPECT_EQ(dialogs_->storedWhenAsked, std::vector<std::string>{"bench-1"});
  EXPECT_EQ(Store().Recall("bench-1").Get(Role::kDelay, 2), 4);
  EXPECT_EQ(Store().Names().size(), 1u);
  EXPECT_TRUE(sim_->Log().empty()) << "saving sends nothing";
}

TEST_F(SetupsTest, CancelledUnreadableOrUnwritableSavesStoreNothing) {
  // Cancelled.
  form_->MnSetupSave->trigger();
  // With no name set on the recording dialogs the save is cancelled: the name was asked once and
  // nothing was stored.
  EXPECT_EQ(dialogs_->setupNameAsked, 1);
  EXPECT_TRUE(Store().Names().empty());
  EXPECT_TRUE(dialogs_->messages.empty());

  // A channel without a trigger source chosen: no front could read it back.
  form_->cbSyncD->setCurrentIndex(-1);
  dialogs_->setupName = "half";
  form_->MnSetupSave->trigger();
  // The unreadable setup is refused before the name is asked, so the count stays at one and the
  // setupName "half" is never used.
  EXPECT_EQ(dialogs_->setupNameAsked, 1) << "no name asked for a setup that cannot be saved";
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kError);
  EXPECT_EQ(dialogs_->messages[0].text.rfind("The setup cannot be saved: ", 0), 0u)
      << dialogs_->messages[0].text;
  EXPECT_TRUE(Store().Names().empty());

  // The store's folder cannot be made: a file stands where it would be.
  form_->cbSyncD->setCurrentIndex(0);
  // A plain file at the config path stops the store's folder from being made; the error text must
  // name that path.
  testing::WriteFile(dir_ / "config", {});
  form_->MnSetupSave->trigger();
  ASSERT_EQ(dialogs_->messages.size(), 2u);
  EXPECT_EQ(dialogs_->messages[1].kind, Dialogs::Kind::kError);
  EXPECT_NE(dialogs_->messages[1].text.find(dir_ / "config"), std::string::npos)
      << dialogs_->messages[1].text;
}

TEST_F(SetupsTest, RecallFillsTheControlsAndSendsEveryParameterOnce) {
  // The timer's interval was set to an hour, so the poll runs by hand to bring the instrument
  // online; clearing the log afterwards leaves only the writes made by the recall.
  form_->Timer1Timer();
  ASSERT_TRUE(DeviceOnline);
  sim_->ClearLog();
  Store().Save("night", NightSetup());

  QAction* night = Item("night");
  ASSERT_NE(night, nullptr);
  night->trigger();

  EXPECT_TRUE(dialogs_->messages.empty());
  EXPECT_EQ(Shown(), NightSetup());
  EXPECT_EQ(RegisterWrites(sim_->Log()), kNightWrites);
  for (const auto& [reg, value] : kNightWrites) EXPECT_EQ(sim_->Register(reg), value) << "register " << reg;
}

TEST_F(SetupsTest, SubmenuListsTheStoreAfreshEachTimeItOpens) {
  // An empty store gives one disabled placeholder item instead of an empty submenu.
  EXPECT_EQ(Listed(), std::vector<std::string>{"disabled: (no setups stored)"});
  Store().Save("zeta", NightSetup());
  Store().Save("alpha.2", NightSetup());
  // Listed in name order, not save order: "alpha.2" comes before "zeta" though it was saved
  // second.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"alpha.2", "zeta"}));
  // A second opening must rebuild the list, not add to it.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"alpha.2", "zeta"})) << "opened twice, listed once";

  // Gone between the opening of the menu and the click: said so, and the
  // controls and the instrument keep what they have.
  form_->Timer1Timer();
  ASSERT_TRUE(DeviceOnline);
  sim_->ClearLog();
  // The item is taken while "zeta" still exists and triggered after the deletion, so the recall
  // meets a missing name; the controls and the log must stay unchanged.
  QAction* zeta = Item("zeta");
  ASSERT_NE(zeta, nullptr);
  Store().Delete("zeta");
  const model::Setup before = Shown();
  zeta->trigger();
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kError);
  EXPECT_EQ(dialogs_->messages[0].text, "No setup named zeta");
  EXPECT_EQ(Shown(), before);
  EXPECT_TRUE(RegisterWrites(sim_->Log()).empty());
}

TEST(SetupNameDialogTest, TakesOnlyNamesTheStoreAccepts) {
  struct Case {
    const char* typed;
    bool ok;
    const char* note;  // a part of the note; "" for none at all
  };
  const Case cases[] = {
      {"", false, ""},
      {"bench-1", true, ""},
      {"Run_2.b", true, ""},
      {".hidden", false, "must not start with '.'"},
      {"a/b", false, "may hold only letters"},
      {"two words", false, "may hold only letters"},
      {"stored", true, "A setup named stored is stored: saving replaces it."},
  };
  // "stored" is in the list passed here, which is why the last case gets the replace warning while
  // keeping OK enabled.
  SetupNameDialog dialog({"stored", "other"});
  QPushButton* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    dialog.NameField()->setText(QString::fromLatin1(c.typed));
    EXPECT_EQ(ok->isEnabled(), c.ok);
    EXPECT_EQ(dialog.Acceptable(), c.ok);
    EXPECT_EQ(dialog.Name(), c.typed);
    const std::string note = dialog.Note()->text().toStdString();
    if (*c.note == '\0') {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_NE(note.find(c.note), std::string::npos) << note;
    }
  }
  // OK takes an accepted name only.
  dialog.NameField()->setText(QStringLiteral(".x"));
  // Emitting accepted reaches the guard even though OK is disabled for ".x"; accept() is not
  // called, so result() stays Rejected.
  emit dialog.findChild<QDialogButtonBox*>()->accepted();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  dialog.NameField()->setText(QStringLiteral("x"));
  emit dialog.findChild<QDialogButtonBox*>()->accepted();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace ombrix::app
