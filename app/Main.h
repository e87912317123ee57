// The front panel of the Ombrix-5: the one main window with its controls,
// menus, status bar and poll timer, and the program-wide values it shares.
//
// Every setting the operator changes goes to the instrument at once while it
// is recognised; a 300 ms poll recognises the instrument, loads its FPGA and
// sends everything. Handlers report failures by throwing std::runtime_error
// with the device library's text; every entry point from Qt (slot, event
// override, timer) catches and shows it in the application error box, so
// nothing crosses a Qt frame.
#pragma once

#include <QMainWindow>

#include <memory>
#include <string>
#include <vector>

#include "app/ParameterControls.h"

class QAction;
class QActionGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QStatusBar;
class QTimer;
class QToolButton;

namespace ombrix::controls {
class TFloatEdit;
}

namespace ombrix::app {

class DiagramWindow;
using controls::TFloatEdit;

// ---- Program-wide values ---------------------------------------------------
// One instance each. The main window starts them afresh when it is built
// (there is one window per program; tests build one after another).

extern const std::string ProgTitle;  // "Programmable Pulse Generator"
extern const std::string ModelName;  // "Ombrix-5": caption, About box, recognition
extern std::string PortSuffix;       // " on COM1" while a port is open, else empty
extern std::string CfgFileName;      // FPGA configuration file (settings key CfgFile)
extern bool DeviceOnline;            // the last poll recognised the instrument
extern bool AutoConfigDone;          // the FPGA was configured since the last recognition

// The software's version, as the build names it ("1.0.0").
extern const std::string SoftwareVersion;

// The application error box's text rule: a "." is appended when the text is
// not empty and its last character's code lies above that of ".".
std::string ApplicationErrorText(const std::string& text);

// Every message box of the front panel goes through one Dialogs object, so
// tests can record the messages instead of blocking on a modal box.
class Dialogs {
 public:
  enum class Kind {
    kError,             // caption "Error", error icon: port, FPGA and settings failures
    kInformation,       // caption "Information": the About box
    kApplicationError,  // caption ProgTitle, stop icon: errors that escaped a handler
  };
  virtual ~Dialogs() = default;
  // Shows one modal box with a single OK button.
  virtual void Show(Kind kind, const std::string& caption, const std::string& text, QWidget* parent);
  // Asks for the name to save a setup under (SetupNameDialog), given the
  // names stored now. False when the operator cancels; a name it returns
  // passes model::CheckSetupName.
  virtual bool AskSetupName(const std::vector<std::string>& stored, std::string* name, QWidget* parent);
};

// Where the settings live unless the command line names another file.
std::string DefaultSettingsPath();

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // Builds every control with its design properties, then runs FormCreate
  // (which loads `settingsPath`, opens the saved port and starts the timer).
  explicit TMainForm(std::string settingsPath = DefaultSettingsPath(),
                     std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>());
  ~TMainForm() override;

  // ---- Ports (numbers of the device library: 0 none, 1..4 USB, 5..8 COM) ---
  int SelPort = 0;  // the port the operator chose last (kept when it failed to open)
  int CurPort = 0;  // the port open now, 0 when none

  // ---- Handlers --------------------------------------------------------------
  void FormCreate();
  void FormClose();
  void edPer1Changed(QObject* sender);
  void edDt1Changed(QObject* sender);
  void edDelAChanged(QObject* sender);
  void edDurAChanged(QObject* sender);
  void cbSyncAChange(QObject* sender);
  void btEn1Click(QObject* sender);
  void MnPortClick();
  void MnCOM1Click(QObject* sender);
  void MnExitClick();
  void MnRcfgClick();
  void MnRldClick();
  void MnDiagClick();
  void MnAboutClick();
  void Timer1Timer();
  // The Setups submenu: the named setups every front shares
  // (model::SetupStore::Default()).
  void MnSetupsPopup();
  void MnSetupSaveClick();
  void MnSetupRecallClick(QObject* sender);

  // ---- Window operations -----------------------------------------------------
  void UpdatePortMenu();
  void SelectPort(int port);
  void DeselectPort();
  // The channel's mode from its source index and output form index.
  static int ModeOf(int source, int output);
  // Channel 1..5's mode from its two combo boxes (0 for any other number).
  void SendChannelMode(int channel);
  void SendEnableMask();
  void SendAllParameters();
  std::string LastErrorText() const;
  // Uploads the image `fileName` names (as the settings hold it: a relative
  // name is looked for beside the settings file, then in the installed data
  // folder), then sends all parameters.
  void ConfigureFpga(const std::string& fileName);
  void LoadSettings();
  void SaveSettings();
  // Puts the stored setup `name` into the controls and sends all parameters,
  // as "Reload all parameters" does.
  void RecallSetup(const std::string& name);

  // Shows `text` in the application error box (with its "." rule).
  void ShowApplicationError(const std::string& text);
  // The Port menu's item of port 1..8 (position p-1 for USB, p for COM).
  QAction* PortItem(int port) const;
  const std::string& SettingsPath() const { return settingsPath_; }
  // The timing diagram window; nullptr until "Timing diagram..." opens it.
  DiagramWindow* Diagram() const;
  // Hands the setup the controls hold to the diagram window, if it is open.
  void SetupChanged();

  // ---- Controls (object name = member name) ----------------------------------
  QWidget* Client = nullptr;  // the client area below the menu bar

  QGroupBox *GroupBox1 = nullptr, *GroupBox2 = nullptr, *GroupBox3 = nullptr, *GroupBox4 = nullptr;
  QGroupBox *GroupBoxA = nullptr, *GroupBoxB = nullptr, *GroupBoxC = nullptr, *GroupBoxD = nullptr,
            *GroupBoxE = nullptr;

  TFloatEdit *edPer1 = nullptr, *edPer2 = nullptr, *edDt1 = nullptr, *edDt2 = nullptr;
  QToolButton *btEn1 = nullptr, *btEn2 = nullptr, *btEx1 = nullptr, *btEx2 = nullptr;

  TFloatEdit *edDelA = nullptr, *edDelB = nullptr, *edDelC = nullptr, *edDelD = nullptr, *edDelE = nullptr;
  TFloatEdit *edDurA = nullptr, *edDurB = nullptr, *edDurC = nullptr, *edDurD = nullptr, *edDurE = nullptr;
  QComboBox *cbSyncA = nullptr, *cbSyncB = nullptr, *cbSyncC = nullptr, *cbSyncD = nullptr,
            *cbSyncE = nullptr;
  QComboBox *cbPolA = nullptr, *cbPolB = nullptr, *cbPolC = nullptr, *cbPolD = nullptr, *cbPolE = nullptr;

  QLabel* Labels[39] = {};  // Labels[1] .. Labels[38] are Label1 .. Label38

  QStatusBar* StatusBar = nullptr;
  QLabel* Panels[2] = {};  // panel 0: connection state; panel 1: FPGA configuration

  QMenu *MnPort = nullptr, *MnDev = nullptr, *MnHelp = nullptr;
  QAction *MnUSB1 = nullptr, *MnUSB2 = nullptr, *MnUSB3 = nullptr, *MnUSB4 = nullptr;
  QAction *MnCOM1 = nullptr, *MnCOM2 = nullptr, *MnCOM3 = nullptr, *MnCOM4 = nullptr;
  QAction *N1 = nullptr, *N2 = nullptr, *N3 = nullptr;
  QAction *MnClose = nullptr, *MnExit = nullptr, *MnRcfg = nullptr, *MnRld = nullptr, *MnAbout = nullptr;
  QAction* MnDiag = nullptr;  // "Timing diagram...", after the Device menu's first items
  // "Setups", the Device menu's last item: "Save setup as..." (MnSetupSave),
  // then one item per stored setup, listed afresh each time it opens.
  QMenu* MnSetups = nullptr;
  QAction* MnSetupSave = nullptr;
  QActionGroup* PortGroup = nullptr;

  QTimer* Timer1 = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildLayout();
  // The control of one parameter, in its group box, wired to its handler.
  QWidget* BuildControl(const model::Parameter& parameter);
  QGroupBox* BoxOf(const model::Parameter& parameter) const;
  void BindNamedControls();
  void BuildMenu();
  // Runs `handler` as an entry point from Qt: what it throws goes to the
  // application error box, and the program goes on.
  template <typename Handler>
  void Guarded(Handler&& handler);
  void ShowDialog(Dialogs::Kind kind, const std::string& text);
  void SetCaption();
  void SetPanel(int panel, const std::string& text);
  // A time field's handler: the write of the sender's parameter.
  void SendTime(model::Role role, QObject* sender);
  // Sends one write while the instrument is recognised and the controls are
  // not being filled from a setup; a refusal throws with the device library's
  // text.
  void Send(const model::Write& write);

  // The parameters' controls by row of the model's table; the named members
  // hold the same controls.
  ParameterControls controls_{};
  std::string settingsPath_;
  std::shared_ptr<Dialogs> dialogs_;
  bool shownOnce_ = false;
  // While a recalled setup goes into the controls: their handlers send
  // nothing, the send-all after it sends everything once.
  bool fillingControls_ = false;
  DiagramWindow* diagram_ = nullptr;  // a child window: deleted with the form
};

}  // namespace ombrix::app
