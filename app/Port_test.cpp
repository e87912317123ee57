// Start-up, port selection and closing, against the real device library
// with the simulated instrument in-process. COM1 and COM3 reach a simulator,
// every other port a device that does not exist.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/TestSupport.h"
#include "controls/Floatedit.h"
#include "ombrix.h"
#include "sim/Simulator.h"

namespace ombrix::app {
namespace {

using ombrix::testing::ScratchFolder;
using testing::RecordingDialogs;

const char kBareCaption[] = "Programmable Pulse Generator Ombrix-5";

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options com1;
    com1.linkPath = dir_ / "COM1";
    sim1_ = std::make_unique<sim::Simulator>(com1);
    std::string error;
    ASSERT_TRUE(sim1_->Start(&error)) << error;
    sim::Options com3;
    com3.linkPath = dir_ / "COM3";
    sim3_ = std::make_unique<sim::Simulator>(com3);
    ASSERT_TRUE(sim3_->Start(&error)) << error;

    setenv("OMBRIX_COM1", (dir_ / "COM1").c_str(), 1);
    setenv("OMBRIX_COM2", (dir_ / "no-such-device-2").c_str(), 1);
    setenv("OMBRIX_COM3", (dir_ / "COM3").c_str(), 1);
    setenv("OMBRIX_COM4", (dir_ / "no-such-device-4").c_str(), 1);
    for (int n = 1; n <= 4; ++n) {
      const std::string name = "OMBRIX_USB" + std::to_string(n);
      setenv(name.c_str(), (dir_ / "no-such-usb").c_str(), 1);
    }
  }

  void TearDown() override { Ombrix_ClosePort(); }

  // The window as the program builds it, with no settings file.
  void MakeForm() {
    form_ = std::make_unique<TMainForm>(SettingsPath(), dialogs_);
    // The tests poll by hand.
    form_->Timer1->setInterval(std::chrono::hours(1));
  }
  std::string SettingsPath() const { return dir_ / "Ombrix.ini"; }

  void Choose(QAction* item) { item->trigger(); }
  bool CaptionHasPort() const { return form_->windowTitle().contains(" on "); }

  ScratchFolder dir_;
  std::unique_ptr<sim::Simulator> sim1_, sim3_;
  std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TMainForm> form_;
};

TEST_F(PortTest, WithoutSettingsTheWindowOpensAtItsDesignPlaceWithNoPort) {
  MakeForm();
  EXPECT_EQ(form_->pos(), QPoint(434, 230));
  EXPECT_EQ(form_->windowTitle(), QString(kBareCaption));
  EXPECT_EQ(form_->SelPort, 0);
  EXPECT_EQ(form_->CurPort, 0);
  EXPECT_EQ(form_->Panels[0]->text(), QString());
  EXPECT_EQ(form_->Panels[1]->text(), QString());
  EXPECT_EQ(CfgFileName, "Ombrix.fpga");
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(PortTest, SelectingClosingAndScanningPorts) {
  MakeForm();
  auto checkedItems = [&] {
    std::vector<std::string> names;
    for (QAction* a : form_->MnPort->actions())
      if (a->isChecked()) names.push_back(a->objectName().toStdString());
    return names;
  };
  using Names = std::vector<std::string>;

  // Close Port with nothing selected changes nothing.
  Choose(form_->MnClose);
  EXPECT_EQ(form_->SelPort, 0);
  EXPECT_EQ(checkedItems(), Names{});
  EXPECT_EQ(form_->windowTitle(), QString(kBareCaption));
  EXPECT_TRUE(dialogs_->messages.empty());

  // COM 1 opens: checked, enabled, and named in the caption.
  Choose(form_->MnCOM1);
  EXPECT_EQ(form_->SelPort, 5);
  EXPECT_EQ(form_->CurPort, 5);
  EXPECT_EQ(checkedItems(), Names{"MnCOM1"});
  EXPECT_TRUE(form_->MnCOM1->isEnabled());
  EXPECT_TRUE(form_->MnClose->isEnabled());
  EXPECT_EQ(form_->windowTitle(), QString(kBareCaption) + " on COM1");
  EXPECT_TRUE(dialogs_->messages.empty());

  // Choosing the open port again changes nothing, its mark included.
  Choose(form_->MnCOM1);
  EXPECT_EQ(form_->CurPort, 5);
  EXPECT_EQ(checkedItems(), Names{"MnCOM1"});

  // COM 2 does not exist: COM1 is closed first, one error dialog, the item
  // stays checked but disabled, and the caption names no port.
  Choose(form_->MnCOM2);
  EXPECT_TRUE(Ombrix_AccessPort(5)) << "COM1 was not released";
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kError);
  EXPECT_EQ(dialogs_->messages[0].caption, "Error");
  EXPECT_EQ(dialogs_->messages[0].text, "Port COM2 is not available.");
  EXPECT_EQ(form_->SelPort, 6);
  EXPECT_EQ(form_->CurPort, 0);
  EXPECT_EQ(checkedItems(), Names{"MnCOM2"});
  EXPECT_FALSE(form_->MnCOM2->isEnabled());
  EXPECT_TRUE(form_->MnClose->isEnabled());
  EXPECT_EQ(form_->windowTitle(), QString(kBareCaption));

  // Choosing it again (a disabled item cannot be chosen from the menu; the
  // handler itself does not retry either) does nothing.
  Choose(form_->MnCOM2);
  form_->MnCOM1Click(form_->MnCOM2);
  EXPECT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_EQ(checkedItems(), Names{"MnCOM2"});
  EXPECT_EQ(form_->SelPort, 6);

  // Close Port clears the marks; then COM 2 is tried again.
  Choose(form_->MnClose);
  EXPECT_EQ(form_->SelPort, 0);
  EXPECT_EQ(checkedItems(), Names{});
  EXPECT_FALSE(form_->MnClose->isEnabled());
  form_->MnCOM1Click(form_->MnCOM2);
  ASSERT_EQ(dialogs_->messages.size(), 2u);
  EXPECT_EQ(dialogs_->messages[1].text, "Port COM2 is not available.");

  // Switching from the failed port to COM 1 opens it.
  Choose(form_->MnCOM1);
  EXPECT_EQ(form_->CurPort, 5);
  EXPECT_EQ(checkedItems(), Names{"MnCOM1"});
  EXPECT_EQ(form_->windowTitle(), QString(kBareCaption) + " on COM1");

  // Opening the menu probes the seven other ports and leaves the open one
  // alone: it stays checked, enabled, and usable.
  form_->MnCOM3->setEnabled(false);  // as an earlier scan may have left it
  emit form_->MnPort->aboutToShow();
  for (QAction* item :
       {form_->MnUSB1, form_->MnUSB2, form_->MnUSB3, form_->MnUSB4, form_->MnCOM2, form_->MnCOM4})
    EXPECT_FALSE(item->isEnabled()) << item->objectName().toStdString();
  EXPECT_TRUE(form_->MnCOM3->isEnabled()) << "a port that can be opened is offered";
  EXPECT_TRUE(form_->MnCOM1->isEnabled());
  EXPECT_EQ(checkedItems(), Names{"MnCOM1"});
  EXPECT_TRUE(form_->MnClose->isEnabled());
  const char* info = nullptr;
  EXPECT_TRUE(Ombrix_GetInfo(&info)) << "the probes disturbed the open port";
  EXPECT_FALSE(form_->N1->isChecked());
}

TEST_F(PortTest, CommaLocaleStillShowsAndTakesDecimalPoints) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
    GTEST_SKIP() << "de_DE.UTF-8 is not installed (scripts/bootstrap)";
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

  MakeForm();
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  EXPECT_EQ(QLocale().decimalPoint(), QString("."));

  form_->edPer1->SetValue(12.5);
  EXPECT_EQ(form_->edPer1->text(), QString("12.50"));
  form_->edDelA->selectAll();
  QTest::keyClicks(form_->edDelA, "12.50");
  QTest::keyClick(form_->edDelA, Qt::Key_Return);
  EXPECT_EQ(form_->edDelA->Value(), 12.5);
  EXPECT_EQ(form_->edDelA->text(), QString("12.50"));

  std::setlocale(LC_ALL, before.c_str());
  QLocale::setDefault(QLocale::c());
}

TEST_F(PortTest, AltXClosesThroughFormClose) {
  MakeForm();
  Choose(form_->MnCOM1);
  ASSERT_EQ(form_->CurPort, 5);
  form_->show();
  QApplication::setActiveWindow(form_.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));

  QTest::keyClick(form_.get(), Qt::Key_X, Qt::AltModifier);

  EXPECT_FALSE(form_->isVisible());
  // The port is closed: the library has no port to send through.
  const char* info = nullptr;
  EXPECT_FALSE(Ombrix_GetInfo(&info));
  EXPECT_TRUE(Ombrix_AccessPort(5));
  // The settings were written, with the port that was open.
  std::ifstream saved(SettingsPath(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Port=COM1\r\n"), std::string::npos) << text;
  EXPECT_TRUE(dialogs_->messages.empty());
}

}  // namespace
}  // namespace ombrix::app
