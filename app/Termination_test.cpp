// SIGTERM and SIGINT close the main window as Exit does: the settings file
// is written.
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <csignal>

#include "app/Termination.h"
#include "app/TestSupport.h"
#include "controls/Floatedit.h"
#include "model/text/IniFile.h"

namespace ombrix::app {
namespace {

using ombrix::testing::ScratchFolder;
using testing::RecordingDialogs;

// Each signal gets its own scratch folder and form, so the settings file read afterwards holds
// only what that signal's closing wrote; 12.5 is a value that differs from the default Period1 of
// 10.
TEST(Termination, SignalClosesTheWindowAndTheSettingsAreSaved) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ScratchFolder dir;
    auto dialogs = std::make_shared<RecordingDialogs>();
    TMainForm form(dir / "Ombrix.ini", dialogs);
    form.Timer1->stop();
    form.show();
    form.edPer1->SetValue(12.5);
    {
      // The catcher lives only inside this block. Its destructor puts the old handler back before
      // the check below, and it frees the single slot so the next signal can build a new one.
      const TerminationSignals termination([&form](int) { form.close(); });
      ASSERT_EQ(std::raise(signal), 0);
      // raise returns once the handler has written its byte. The form closes only when the event
      // loop reads the pipe, which qWaitFor's event processing does, within 5000 ms.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 5000));
    }
    const model::text::IniFile ini = model::text::IniFile::FromFile(dir / "Ombrix.ini");
    EXPECT_EQ(ini.ReadString("Auto", "Period1", ""), "12.5");
    EXPECT_TRUE(dialogs->messages.empty());

    // The handler found before is back.
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST(Termination, OneCatcherAtATime) {
  const TerminationSignals first([](int) {});
  // The temporary is built while first still holds the write end, so it throws std::logic_error
  // before it makes a pipe.
  EXPECT_THROW(TerminationSignals([](int) {}), std::logic_error);
}

}  // namespace
}  // namespace ombrix::app
