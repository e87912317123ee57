// Parameter download, status polling and FPGA configuration, with the
// simulated instrument in-process on COM1 and the window driven by Qt Test.
// Every test starts with a known value in every control, set while the
// instrument is not yet recognised; the tests poll by hand.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/TestSupport.h"
#include "controls/Floatedit.h"
#include "model/PanelSettings.h"
#include "model/text/IniFile.h"
#include "ombrix.h"
#include "sim/Simulator.h"

namespace ombrix::app {
namespace {

using controls::TFloatEdit;
using ombrix::testing::ScratchFolder;
using testing::Commands;
using testing::RecordingDialogs;
using testing::RegisterWrites;
using testing::Write;
using Writes = std::vector<Write>;

constexpr int kGetInfo = 3, kSetFpgaConfig = 4, kTxFpgaConfig = 5, kTxData = 6;

// Every parameter in the order of a send-all, with the register and the
// ticks the instrument must get for the values SetUp puts in the window.
const Writes kAllParameters = {
    {0, 999},          // period 1: 10 us
    {1, 249},          // period 2: 2.5 us
    {2, 50},           // dead time 1: 0.5 us
    {3, 0},            // dead time 2: 0
    {4, 150},          // A delay 1.5
    {5, 149},          // A duration 1.5
    {6, 1},            // A: Auto 1, Pulse High
    {7, 13},           // B delay 0.125 (a half tick rounds up)
    {8, 0},            // B duration 0.01
    {9, 14},           // B: Ext 2 Fall, Pulse Low
    {10, 10000},       // C delay 100
    {11, 199},         // C duration 2
    {12, 8},           // C: Level High
    {13, 0},           // D delay 0
    {14, 999},         // D duration 10
    {15, 0},           // D: Level Low
    {16, 1000000000},  // E delay 10000000
    {17, 49},          // E duration 0.5
    {18, 5},           // E: Ext 2 Rise, Pulse High
    {19, 13},          // generator 1, external inputs 1 and 2
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    // The configuration file name has no folder: with none in the folder the
    // panel was started from, it is found beside the settings file.
    std::filesystem::create_directory(dir_ / "elsewhere");
    ASSERT_EQ(chdir((dir_ / "elsewhere").c_str()), 0);
    testing::WriteFile(dir_ / "Ombrix.fpga", sim::BuiltinImage());
    ASSERT_NO_FATAL_FAILURE(StartSimulator(""));
    setenv("OMBRIX_COM1", (dir_ / "COM1").c_str(), 1);

    form_ = std::make_unique<TMainForm>(dir_ / "Ombrix.ini", dialogs_);
    form_->Timer1->setInterval(std::chrono::hours(1));
    form_->show();
    ASSERT_EQ(CfgFileName, "Ombrix.fpga");
    form_->SelectPort(5);
    ASSERT_EQ(form_->CurPort, 5);
    ASSERT_FALSE(DeviceOnline);
    SetKnownValues();
    ASSERT_TRUE(sim_->Log().empty()) << "sent while the instrument was not recognised";
  }

  void TearDown() override {
    Ombrix_ClosePort();
    form_.reset();
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
  }

  void StartSimulator(const std::string& info) {
    if (sim_) sim_->Stop();
    sim::Options options;
    options.linkPath = dir_ / "COM1";
    options.info = info;
    sim_ = std::make_unique<sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  void SetKnownValues() {
    const std::pair<TFloatEdit*, double> values[] = {
        {form_->edPer1, 10},  {form_->edPer2, 2.5}, {form_->edDt1, 0.5},    {form_->edDt2, 0},
        {form_->edDelA, 1.5}, {form_->edDurA, 1.5}, {form_->edDelB, 0.125}, {form_->edDurB, 0.01},
        {form_->edDelC, 100}, {form_->edDurC, 2},   {form_->edDelD, 0},     {form_->edDurD, 10},
        {form_->edDelE, 1e7}, {form_->edDurE, 0.5},
    };
    for (const auto& [field, value] : values) field->SetValue(value);
    const std::pair<QComboBox*, int> indexes[] = {
        {form_->cbSyncA, 1}, {form_->cbPolA, 0}, {form_->cbSyncB, 6}, {form_->cbPolB, 1},
        {form_->cbSyncC, 3}, {form_->cbPolC, 2}, {form_->cbSyncD, 2}, {form_->cbPolD, 3},
        {form_->cbSyncE, 5}, {form_->cbPolE, 0},
    };
    for (const auto& [box, index] : indexes) box->setCurrentIndex(index);
    form_->btEn1->setChecked(true);
    form_->btEn2->setChecked(false);
    form_->btEx1->setChecked(true);
    form_->btEx2->setChecked(true);
  }

  // The first poll that recognises the instrument configures it.
  void GoOnline() {
    form_->Timer1Timer();
    ASSERT_TRUE(DeviceOnline);
    ASSERT_TRUE(sim_->FpgaLoaded());
    sim_->ClearLog();
  }

  static void Type(TFloatEdit* field, const char* text) {
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
  }

  Writes WritesSinceClear() const { return RegisterWrites(sim_->Log()); }

  // An image installed on this machine would be found once the one beside
  // the settings is gone.
  static bool InstalledImage() { return std::filesystem::exists(model::DataDir() + "/Ombrix.fpga"); }
  std::string Panel(int i) const { return form_->Panels[i]->text().toStdString(); }

  ScratchFolder dir_;
  std::string oldCwd_;
  std::unique_ptr<sim::Simulator> sim_;
  std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TMainForm> form_;
};

// What the instrument receives from a configuration: the upload, then every
// parameter in order.
void ExpectConfigurationThenAllParameters(const std::vector<sim::Request>& log) {
  const std::vector<int> commands = Commands(log);
  const std::size_t chunks = (sim::BuiltinImage().size() + 199) / 200;
  ASSERT_GE(commands.size(), 1 + chunks + kAllParameters.size());
  const std::size_t first = commands.size() - (1 + chunks + kAllParameters.size());
  EXPECT_EQ(commands[first], kSetFpgaConfig);
  for (std::size_t i = 0; i < chunks; ++i) EXPECT_EQ(commands[first + 1 + i], kTxFpgaConfig);
  EXPECT_EQ(RegisterWrites(log), kAllParameters);
}

TEST_F(DownloadTest, FirstRecognitionConfiguresTheFpgaThenSendsEveryParameter) {
  form_->Timer1Timer();

  EXPECT_EQ(Panel(0).rfind("Ombrix-5", 0), 0u) << Panel(0);
  EXPECT_EQ(Panel(1), "");
  EXPECT_TRUE(sim_->FpgaLoaded());
  const auto log = sim_->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().command, kGetInfo);
  ExpectConfigurationThenAllParameters(log);
  for (int reg = 0; reg < sim::kRegisterCount; ++reg)
    EXPECT_EQ(sim_->Register(reg), kAllParameters[reg].second);
  EXPECT_TRUE(DeviceOnline);
  EXPECT_TRUE(AutoConfigDone);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(form_->Timer1->isActive());
  EXPECT_TRUE(dialogs_->messages.empty());

  // Later polls only ask.
  sim_->ClearLog();
  form_->Timer1Timer();
  EXPECT_EQ(Commands(sim_->Log()), std::vector<int>{kGetInfo});
}

TEST_F(DownloadTest, EachChangeIsSentAtOnce) {
  ASSERT_NO_FATAL_FAILURE(GoOnline());

  Type(form_->edDelB, "3.75");
  EXPECT_EQ(WritesSinceClear(), (Writes{{7, 375}}));

  // "Level High" in channel A, chosen with the keys, two items down from
  // "Pulse High".
  sim_->ClearLog();
  QTest::keyClick(form_->cbPolA, Qt::Key_Down);
  QTest::keyClick(form_->cbPolA, Qt::Key_Down);
  EXPECT_EQ(WritesSinceClear(), (Writes{{6, 1 | 8}, {6, 8}}));

  // "Ext 2 Fall" with "Pulse Low" in channel C.
  sim_->ClearLog();
  QTest::keyClick(form_->cbSyncC, Qt::Key_End);
  QTest::keyClick(form_->cbPolC, Qt::Key_Home);
  QTest::keyClick(form_->cbPolC, Qt::Key_Down);
  EXPECT_EQ(WritesSinceClear(), (Writes{{12, 8}, {12, 6}, {12, 14}}));

  // All four buttons down, then released one by one.
  sim_->ClearLog();
  for (QToolButton* b : {form_->btEn2, form_->btEn1, form_->btEn2, form_->btEx1, form_->btEx2})
    QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(WritesSinceClear(), (Writes{{19, 15}, {19, 14}, {19, 12}, {19, 8}, {19, 0}}));
  EXPECT_EQ(sim_->Register(19), 0u);
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(DownloadTest, DeviceErrorsReachTheApplicationErrorBox) {
  ASSERT_NO_FATAL_FAILURE(GoOnline());
  const struct {
    sim::Fault fault;
    const char* shown;
  } cases[] = {
      {sim::Fault::kBusy, "Tx data error: device busy."},         // ends in "." already
      {sim::Fault::kSilent, "IO error: device not responding."},  // "." added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::FaultName(c.fault));
    dialogs_->messages.clear();
    sim_->SetFault(c.fault, 1);
    Type(form_->edDelB, "4");
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kApplicationError);
    EXPECT_EQ(dialogs_->messages[0].caption, "Programmable Pulse Generator");
    EXPECT_EQ(dialogs_->messages[0].text, c.shown);
    // The field keeps the operator's value.
    EXPECT_EQ(form_->edDelB->Value(), 4.0);
    form_->edDelB->SetValue(0.125);
    dialogs_->messages.clear();
  }
}

TEST_F(DownloadTest, NothingIsSentWhileTheInstrumentIsNotRecognised) {
  form_->edDelA->SetValue(7);
  Type(form_->edDurB, "3");
  QTest::keyClick(form_->cbSyncC, Qt::Key_Down);
  QTest::mouseClick(form_->btEx1, Qt::LeftButton);
  EXPECT_TRUE(sim_->Log().empty());
  EXPECT_TRUE(dialogs_->messages.empty());

  // Reload sends the four kinds of time, whatever they answer (the FPGA is
  // not loaded: the instrument refuses them), and no mode or enable mask.
  form_->MnRld->trigger();
  std::vector<int> registers;
  for (const Write& w : WritesSinceClear()) registers.push_back(w.first);
  EXPECT_EQ(registers, (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17}));
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(DownloadTest, AFailedModeWriteEndsTheSendAll) {
  ASSERT_NO_FATAL_FAILURE(GoOnline());
  // No source chosen in channel B with "Pulse High": mode -1, which the
  // library refuses without sending it.
  form_->cbSyncB->setCurrentIndex(-1);
  form_->cbPolB->setCurrentIndex(0);
  const Writes untilChannelB(kAllParameters.begin(), kAllParameters.begin() + 9);
  const std::string refused = "Set channel mode error: invalid parameters.";

  // From the menu the error reaches the application error box.
  form_->MnRld->trigger();
  EXPECT_EQ(WritesSinceClear(), untilChannelB);
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kApplicationError);
  EXPECT_EQ(dialogs_->messages[0].text, refused);

  // After a configuration the configuration shows it, in panel 1 and in the
  // error dialog.
  sim_->ClearLog();
  dialogs_->messages.clear();
  form_->MnRcfg->trigger();
  EXPECT_TRUE(sim_->FpgaLoaded());
  EXPECT_EQ(WritesSinceClear(), untilChannelB);
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kError);
  EXPECT_EQ(dialogs_->messages[0].caption, "Error");
  EXPECT_EQ(dialogs_->messages[0].text, refused);
  EXPECT_EQ(Panel(1), refused);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(DownloadTest, ReconfigureOnDemandUploadsAndSendsAgain) {
  ASSERT_NO_FATAL_FAILURE(GoOnline());
  sim_->Reset();
  form_->MnRcfg->trigger();
  EXPECT_TRUE(sim_->FpgaLoaded());
  ExpectConfigurationThenAllParameters(sim_->Log());
  EXPECT_TRUE(AutoConfigDone);
  EXPECT_EQ(Panel(1), "");
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(DownloadTest, InstrumentLostAndFoundIsConfiguredAgain) {
  enum class Way { kSilent, kUnplugged };
  for (Way way : {Way::kSilent, Way::kUnplugged}) {
    SCOPED_TRACE(way == Way::kSilent ? "silent" : "unplugged");
    ASSERT_NO_FATAL_FAILURE(GoOnline());

    if (way == Way::kSilent)
      sim_->SetFault(sim::Fault::kSilent);
    else
      sim_->Unplug();
    form_->Timer1Timer();
    EXPECT_EQ(Panel(0), "OFF LINE");
    EXPECT_FALSE(DeviceOnline);
    EXPECT_FALSE(AutoConfigDone);

    // Switched on again: a fresh instrument without its FPGA.
    if (way == Way::kSilent)
      sim_->Clear();
    else
      sim_->Plug();
    sim_->Reset();
    sim_->ClearLog();
    form_->Timer1Timer();
    EXPECT_EQ(Panel(0).rfind("Ombrix-5", 0), 0u) << Panel(0);
    EXPECT_TRUE(sim_->FpgaLoaded());
    ExpectConfigurationThenAllParameters(sim_->Log());
    EXPECT_TRUE(dialogs_->messages.empty());
  }
}

TEST_F(DownloadTest, MissingConfigurationFileIsReportedOncePerRecognition) {
  if (InstalledImage()) GTEST_SKIP() << "an installed Ombrix.fpga would be used";
  std::filesystem::remove(dir_ / "Ombrix.fpga");
  // The full path that was tried first: the current folder's.
  const std::string cannot = "Cannot open file " + (std::filesystem::current_path() / "Ombrix.fpga").string();

  form_->Timer1Timer();
  EXPECT_TRUE(DeviceOnline);
  EXPECT_EQ(Panel(1), cannot);
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kError);
  EXPECT_EQ(dialogs_->messages[0].text, cannot);
  EXPECT_EQ(Commands(sim_->Log()), std::vector<int>{kGetInfo}) << "nothing but the poll went out";
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  form_->Timer1Timer();
  EXPECT_EQ(dialogs_->messages.size(), 1u) << "tried again without losing the instrument";
  EXPECT_EQ(Commands(sim_->Log()), (std::vector<int>{kGetInfo, kGetInfo}));

  // Lost and found again: one more try.
  sim_->SetFault(sim::Fault::kSilent, 1);
  form_->Timer1Timer();
  EXPECT_EQ(Panel(0), "OFF LINE");
  form_->Timer1Timer();
  EXPECT_EQ(dialogs_->messages.size(), 2u);
}

// A configuration file that is there but cannot be read is reported with the
// same text as a missing one.
TEST_F(DownloadTest, UnreadableConfigurationFileIsReportedByItsName) {
  std::filesystem::remove(dir_ / "Ombrix.fpga");
  std::filesystem::create_directory(dir_ / "Ombrix.fpga");
  form_->Timer1Timer();
  EXPECT_EQ(Panel(1), "Cannot open file " + dir_ / "Ombrix.fpga");
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].text, "Cannot open file " + dir_ / "Ombrix.fpga");
  EXPECT_EQ(Commands(sim_->Log()), std::vector<int>{kGetInfo});
}

// A name without a folder is looked up in the folder the panel was started
// from first: the image there is the one loaded, not the one beside the
// settings file; the settings keep the name as written.
TEST_F(DownloadTest, ImageIsFoundInTheCurrentFolderBeforeBesideTheSettings) {
  testing::WriteFile(dir_ / "Ombrix.fpga", std::vector<uint8_t>(450, 0x5A));  // refused if it were sent
  testing::WriteFile("Ombrix.fpga", sim::BuiltinImage());
  form_->Timer1Timer();
  EXPECT_TRUE(sim_->FpgaLoaded());
  EXPECT_TRUE(dialogs_->messages.empty());
  EXPECT_EQ(CfgFileName, "Ombrix.fpga");
  form_->close();
  EXPECT_EQ(model::text::IniFile::FromFile(dir_ / "Ombrix.ini").ReadString("General", "CfgFile", ""),
            "Ombrix.fpga");
}

// The first panel is 120 pixels wide and cuts the instrument's text; its
// tooltip holds the whole of it.
TEST_F(DownloadTest, FirstPanelShowsTheWholeTextAsItsTooltip) {
  form_->Timer1Timer();
  const QString info = form_->Panels[0]->text();
  ASSERT_TRUE(info.startsWith("Ombrix-5")) << info.toStdString();
  EXPECT_GT(form_->Panels[0]->fontMetrics().horizontalAdvance(info), form_->Panels[0]->width());
  EXPECT_EQ(form_->Panels[0]->width(), 120);
  EXPECT_EQ(form_->Panels[0]->toolTip(), info);

  sim_->SetFault(sim::Fault::kSilent);
  form_->Timer1Timer();
  EXPECT_EQ(form_->Panels[0]->toolTip(), "OFF LINE");
  form_->MnClose->trigger();
  form_->Timer1Timer();
  EXPECT_EQ(form_->Panels[0]->toolTip(), "");
}

TEST_F(DownloadTest, RefusedImageIsReportedAndNothingIsSent) {
  testing::WriteFile(dir_ / "Ombrix.fpga", std::vector<uint8_t>(450, 0x5A));
  form_->Timer1Timer();
  EXPECT_FALSE(sim_->FpgaLoaded());
  EXPECT_EQ(Panel(1), "FPGA configuration error!");
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kError);
  EXPECT_EQ(dialogs_->messages[0].text, "FPGA configuration error!");
  EXPECT_TRUE(WritesSinceClear().empty());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(DownloadTest, RecognisedOnlyByTheExactLeadingModelName) {
  const struct {
    const char* info;
    bool recognised;
  } cases[] = {
      {"OMBRIX-5 pulse generator", false},
      {"ombrix-5", false},
      {" Ombrix-5 pulse generator", false},
      {"Ombrix-", false},
      {"Ombrix-5", true},
      {"Ombrix-5X", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    form_->SelectPort(0);
    form_->Timer1Timer();  // no port: the next recognition configures again
    ASSERT_NO_FATAL_FAILURE(StartSimulator(c.info));
    form_->SelectPort(5);
    form_->Timer1Timer();
    EXPECT_EQ(DeviceOnline, c.recognised);
    EXPECT_EQ(Panel(0), c.recognised ? c.info : "OFF LINE");
    EXPECT_EQ(sim_->FpgaLoaded(), c.recognised);
  }
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(DownloadTest, ClosingThePortTakesTheInstrumentOffline) {
  ASSERT_NO_FATAL_FAILURE(GoOnline());
  form_->MnClose->trigger();
  form_->Timer1Timer();
  EXPECT_EQ(Panel(0), "");
  EXPECT_FALSE(DeviceOnline);
  EXPECT_FALSE(AutoConfigDone);

  // A change now calls nothing, so nothing can fail.
  Type(form_->edDelA, "2");
  QTest::mouseClick(form_->btEn2, Qt::LeftButton);
  EXPECT_TRUE(dialogs_->messages.empty());

  // Opened again, the instrument is configured at the first poll.
  sim_->Reset();
  form_->MnCOM1->trigger();
  sim_->ClearLog();
  form_->Timer1Timer();
  EXPECT_TRUE(sim_->FpgaLoaded());
  EXPECT_TRUE(DeviceOnline);
}

}  // namespace
}  // namespace ombrix::app
