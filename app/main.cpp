// Ombrix: the front panel of the Ombrix-5 pulse generator.
#include <QApplication>
#include <QLocale>
#include <QWidget>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "app/Main.h"
#include "app/Termination.h"
#include "model/PanelSettings.h"

namespace {

const char kUsage[] =
    "Usage: Ombrix [--settings PATH] [Qt options]\n"
    "\n"
    "The front panel of the Ombrix-5 pulse generator.\n"
    "\n"
    "Options:\n"
    "  --settings PATH  keep the settings (window position, port, FPGA\n"
    "                   configuration file, every control) in PATH instead of\n"
    "                   the usual file beside the program\n"
    "  -h, --help       show this text and exit\n"
    "  --version        show the software's version and exit\n"
    "\n"
    "Environment:\n"
    "  OMBRIX_COM1 .. OMBRIX_COM4, OMBRIX_USB1 .. OMBRIX_USB4\n"
    "                   the device a port name stands for (e.g.\n"
    "                   OMBRIX_COM1=/dev/ttyUSB0)\n"
    "\n"
    "Files:\n"
    "  The FPGA image named in the settings (CfgFile, default Ombrix.fpga) is\n"
    "  read as named when absolute; a relative name is looked for in the\n"
    "  current folder, beside the settings file, then in the installed data\n"
    "  folder:\n";

bool IsHelp(const char* arg) { return !std::strcmp(arg, "--help") || !std::strcmp(arg, "-h"); }
bool IsVersion(const char* arg) { return !std::strcmp(arg, "--version"); }

}  // namespace

int main(int argc, char** argv) {
  // Help and version need no display, so they come before the application
  // object.
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::fputs(kUsage, stdout);
      std::printf("  %s\n", ombrix::model::DataDir().c_str());
      return 0;
    }
    if (IsVersion(argv[i])) {
      std::printf("Ombrix %s\n", ombrix::app::SoftwareVersion.c_str());
      return 0;
    }
  }

  QApplication app(argc, argv);
  // The application object has taken the system's locale; numbers are
  // written and read with "." whatever the regional settings say.
  std::setlocale(LC_NUMERIC, "C");
  QLocale::setDefault(QLocale::c());

  // Qt has removed its own options; what is left is ours.
  std::string settingsPath;
  bool settingsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--settings") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "Ombrix: --settings needs a PATH\n\n%s", kUsage);
        return 2;
      }
      settingsPath = argv[++i];
      settingsGiven = true;
    } else if (arg.rfind("--settings=", 0) == 0 && arg.size() > 11) {
      settingsPath = arg.substr(11);
      settingsGiven = true;
    } else {
      std::fprintf(stderr, "Ombrix: unknown option '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  try {
    ombrix::app::TMainForm form(settingsGiven ? settingsPath : ombrix::app::DefaultSettingsPath());
    // A logout or Ctrl+C closes the window as Exit does, so the settings are
    // saved; a message box still open goes with it. Without it the panel
    // still works: the signals then end it as they end any program.
    std::unique_ptr<ombrix::app::TerminationSignals> termination;
    try {
      termination = std::make_unique<ombrix::app::TerminationSignals>([&form](int) {
        if (form.isVisible()) form.close();
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Ombrix: %s\n", e.what());
    }
    form.show();
    return app.exec();
  } catch (const std::exception& e) {
    ombrix::app::Dialogs().Show(ombrix::app::Dialogs::Kind::kApplicationError, ombrix::app::ProgTitle,
                                ombrix::app::ApplicationErrorText(e.what()), nullptr);
  } catch (...) {
    ombrix::app::Dialogs().Show(ombrix::app::Dialogs::Kind::kApplicationError, ombrix::app::ProgTitle,
                                std::string(), nullptr);
  }
  return 1;
}
