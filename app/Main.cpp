#include "app/Main.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/Contact.h"
#include "app/DiagramWindow.h"
#include "app/SetupNameDialog.h"
#include "controls/Floatedit.h"
#include "model/PanelSettings.h"
#include "model/SetupStore.h"
#include "model/text/FileIo.h"
#include "ombrix.h"

#ifdef OMBRIX_HAVE_SETTINGS
#include "app/settings/Settings.h"
#endif

#ifndef OMBRIX_VERSION
#define OMBRIX_VERSION "unknown"
#endif

namespace ombrix::app {

const std::string ProgTitle = "Programmable Pulse Generator";
const std::string ModelName = "Ombrix-5";
std::string PortSuffix;
std::string CfgFileName;
bool DeviceOnline = false;
bool AutoConfigDone = false;
const std::string SoftwareVersion = OMBRIX_VERSION;

namespace {

using model::Kind;
using model::Role;
using model::Setter;
using model::text::ffFixed;

constexpr int kClientWidth = 553;
constexpr int kClientHeight = 476;  // below the menu bar, status bar included
constexpr int kStatusBarHeight = 19;
constexpr int kStatusPanel0Width = 120;
constexpr int kDesignLeft = 434;
constexpr int kDesignTop = 230;
constexpr int kControlHeight = 21;
constexpr int kLabelHeight = 13;
constexpr int kGroupBoxHeight = 57;
constexpr int kRowTop = 24;    // fields, boxes and buttons inside a group box
constexpr int kLabelTop = 27;  // labels inside a group box
constexpr double kDesignValue = 10000000;
constexpr std::chrono::milliseconds kPollInterval{300};
// The FPGA needs a moment after its image before it takes register writes.
constexpr std::chrono::milliseconds kSettleAfterUpload{100};

// The Enable buttons latch: down they look pressed in and lit (green, white
// caption), up they look raised and plain, so the state reads at a glance.
// Only colours and borders: size, caption and focus stay the control's own.
const char kLatchStyle[] =
    "QToolButton { border: 1px solid #8a8a8a; border-radius: 2px; color: #202020;"
    "  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fbfbfb, stop:1 #dcdcdc); }"
    "QToolButton:pressed { background: #c8c8c8; }"
    "QToolButton:checked { border: 1px solid #1f5f1f; border-top-color: #0f3a0f; color: #ffffff;"
    "  background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
    "    stop:0 #2f8f2f, stop:0.25 #3fae3f, stop:1 #62d262); }"
    "QToolButton:checked:pressed { background: #2f8f2f; }";

int TagOf(const QObject* object) { return object ? object->property("Tag").toInt() : 0; }

std::string PortName(int port) {
  const char* name = nullptr;
  Ombrix_GetPortName(port, &name);
  return name ? name : "";
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The whole configuration file at `name`, a full path. Whatever keeps it from
// being read (no such file, no permission, a folder, a file beyond the
// reader's size limit) is reported as "Cannot open file <name>".
std::string LoadImage(const std::string& name) {
  std::string image;
  bool found = false;
  try {
    found = model::text::ReadWholeFile(name, &image);
  } catch (const std::runtime_error&) {
    found = false;
  }
  if (!found) throw std::runtime_error("Cannot open file " + name);
  return image;
}

// The hourglass for the length of one operation; Restore() may come early.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { Restore(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
  void Restore() {
    if (active_) QApplication::restoreOverrideCursor();
    active_ = false;
  }

 private:
  bool active_ = true;
};

// Where the configuration file `name` is read from: a relative name in the
// current folder, beside the settings file, else in the installed data
// folder (ResolveCfgFile), as a full path so that an error names exactly
// what was tried first.
std::string ImagePath(const std::string& name, const std::string& settingsPath) {
  return model::ResolveCfgFile(name, settingsPath);
}

void ShowDefaultApplicationError(const std::string& text) {
  Dialogs().Show(Dialogs::Kind::kApplicationError, ProgTitle, ApplicationErrorText(text),
                 QApplication::activeWindow());
}

}  // namespace

std::string ApplicationErrorText(const std::string& text) {
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.'))
    return text + ".";
  return text;
}

void Dialogs::Show(Kind kind, const std::string& caption, const std::string& text, QWidget* parent) {
  QMessageBox::Icon icon = QMessageBox::Critical;
  if (kind == Kind::kInformation) icon = QMessageBox::Information;
  QMessageBox box(icon, Text(caption), Text(text), QMessageBox::Ok, parent);
  box.exec();
}

bool Dialogs::AskSetupName(const std::vector<std::string>& stored, std::string* name, QWidget* parent) {
  SetupNameDialog dialog(stored, parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  *name = dialog.Name();
  return true;
}

std::string DefaultSettingsPath() {
#ifdef OMBRIX_HAVE_SETTINGS
  return settings::FilePath();
#else
  return std::string();
#endif
}

// ---- Construction -------------------------------------------------------------

TMainForm::TMainForm(std::string settingsPath, std::shared_ptr<Dialogs> dialogs)
    : settingsPath_(std::move(settingsPath)),
      dialogs_(dialogs ? std::move(dialogs) : std::make_shared<Dialogs>()) {
  PortSuffix.clear();
  CfgFileName.clear();
  DeviceOnline = false;
  AutoConfigDone = false;

  // Errors that a field's handler raises while Qt called the field (a key, a
  // focus change) come back here.
  controls::SetErrorReport([this](const std::string& text) { ShowApplicationError(text); });

  setObjectName(QStringLiteral("MainForm"));
  setProperty("Tag", 0);
  // The nearest sans font: the design font first, then the fonts that share
  // the common sans metrics, then whatever sans the system has.
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                    QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  setFont(font);

  BuildMenu();
  BuildLayout();

  // Fixed single border: no resizing, no maximize button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, menuBar()->heightForWidth(kClientWidth) + kClientHeight);
  move(kDesignLeft, kDesignTop);
  SetCaption();
  StatusBar->setFocus();

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setProperty("Tag", 0);
  Timer1->setInterval(kPollInterval);
  connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });
  Timer1->start();

  Guarded([this] { FormCreate(); });
}

TMainForm::~TMainForm() { controls::SetErrorReport(&ShowDefaultApplicationError); }

void TMainForm::BuildMenu() {
  auto item = [](QMenu* menu, const char* name, const char* caption, int tag) {
    auto* action = new QAction(QString::fromLatin1(caption), menu);
    action->setObjectName(QString::fromLatin1(name));
    action->setProperty("Tag", tag);
    menu->addAction(action);
    return action;
  };
  auto separator = [](QMenu* menu, const char* name) {
    QAction* action = menu->addSeparator();
    action->setObjectName(QString::fromLatin1(name));
    action->setProperty("Tag", 0);
    return action;
  };
  auto menu = [this](const char* name, const char* caption, int tag) {
    QMenu* m = menuBar()->addMenu(QString::fromLatin1(caption));
    m->setObjectName(QString::fromLatin1(name));
    m->setProperty("Tag", tag);
    return m;
  };

  menuBar()->setObjectName(QStringLiteral("MainMenu"));
  MnPort = menu("MnPort", "&Port", 1);
  MnUSB1 = item(MnPort, "MnUSB1", "USB 1", 1);
  MnUSB2 = item(MnPort, "MnUSB2", "USB 2", 2);
  MnUSB3 = item(MnPort, "MnUSB3", "USB 3", 3);
  MnUSB4 = item(MnPort, "MnUSB4", "USB 4", 4);
  N1 = separator(MnPort, "N1");
  MnCOM1 = item(MnPort, "MnCOM1", "COM 1", 5);
  MnCOM2 = item(MnPort, "MnCOM2", "COM 2", 6);
  MnCOM3 = item(MnPort, "MnCOM3", "COM 3", 7);
  MnCOM4 = item(MnPort, "MnCOM4", "COM 4", 8);
  N2 = separator(MnPort, "N2");
  MnClose = item(MnPort, "MnClose", "Close Port", 0);
  N3 = separator(MnPort, "N3");
  MnExit = item(MnPort, "MnExit", "E&xit", 0);
  MnExit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_X));
  MnDev = menu("MnDev", "&Device", 0);
  MnRcfg = item(MnDev, "MnRcfg", "Re&configurate FPGA", 0);
  MnRld = item(MnDev, "MnRld", "Re&load all parameters", 0);
  MnDiag = item(MnDev, "MnDiag", "&Timing diagram...", 0);
  MnSetups = MnDev->addMenu(QStringLiteral("&Setups"));
  MnSetups->setObjectName(QStringLiteral("MnSetups"));
  MnSetups->menuAction()->setObjectName(QStringLiteral("MnSetups"));
  MnSetups->menuAction()->setProperty("Tag", 0);
  MnSetupSave = item(MnSetups, "MnSetupSave", "&Save setup as...", 0);
  MnHelp = menu("MnHelp", "&Help", 0);
  MnAbout = item(MnHelp, "MnAbout", "About", 0);

  PortGroup = new QActionGroup(this);
  PortGroup->setObjectName(QStringLiteral("PortGroup"));
  PortGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  for (QAction* port : {MnUSB1, MnUSB2, MnUSB3, MnUSB4, MnCOM1, MnCOM2, MnCOM3, MnCOM4}) {
    port->setCheckable(true);
    PortGroup->addAction(port);
  }
  for (QAction* port : {MnUSB1, MnUSB2, MnUSB3, MnUSB4, MnCOM1, MnCOM2, MnCOM3, MnCOM4, MnClose})
    connect(port, &QAction::triggered, this, [this, port] { Guarded([this, port] { MnCOM1Click(port); }); });

  connect(MnPort, &QMenu::aboutToShow, this, [this] { Guarded([this] { MnPortClick(); }); });
  connect(MnExit, &QAction::triggered, this, [this] { Guarded([this] { MnExitClick(); }); });
  connect(MnRcfg, &QAction::triggered, this, [this] { Guarded([this] { MnRcfgClick(); }); });
  connect(MnRld, &QAction::triggered, this, [this] { Guarded([this] { MnRldClick(); }); });
  connect(MnDiag, &QAction::triggered, this, [this] { Guarded([this] { MnDiagClick(); }); });
  connect(MnAbout, &QAction::triggered, this, [this] { Guarded([this] { MnAboutClick(); }); });
  connect(MnSetups, &QMenu::aboutToShow, this, [this] { Guarded([this] { MnSetupsPopup(); }); });
  connect(MnSetupSave, &QAction::triggered, this, [this] { Guarded([this] { MnSetupSaveClick(); }); });
}

void TMainForm::BuildLayout() {
  Client = new QWidget(this);
  Client->setObjectName(QStringLiteral("Client"));
  setCentralWidget(Client);

  auto groupBox = [&](QGroupBox*& box, const char* name, const char* caption, int left, int top, int width) {
    box = new QGroupBox(QString::fromLatin1(caption), Client);
    box->setObjectName(QString::fromLatin1(name));
    box->setProperty("Tag", 0);
    box->setGeometry(left, top, width, kGroupBoxHeight);
  };
  auto label = [&](QWidget* box, int number, const char* text, int left) {
    auto* l = new QLabel(QString::fromLatin1(text), box);
    l->setObjectName(QStringLiteral("Label%1").arg(number));
    l->setProperty("Tag", 0);
    // Sized to its text, as an auto-sized label is.
    l->setGeometry(left, kLabelTop, l->fontMetrics().horizontalAdvance(l->text()), kLabelHeight);
    Labels[number] = l;
  };

  groupBox(GroupBox1, "GroupBox1", " Auto Generator 1  ", 8, 8, 265);
  label(GroupBox1, 32, "Period:", 8);
  label(GroupBox1, 33, "uS", 128);
  groupBox(GroupBox2, "GroupBox2", " Auto Generator 2  ", 280, 8, 265);
  label(GroupBox2, 31, "Period:", 8);
  label(GroupBox2, 34, "uS", 128);
  groupBox(GroupBox3, "GroupBox3", " External Sync. 1 ", 8, 72, 265);
  label(GroupBox3, 35, "Dtime:", 8);
  label(GroupBox3, 36, "uS", 128);
  groupBox(GroupBox4, "GroupBox4", " External Sync. 2 ", 280, 72, 265);
  label(GroupBox4, 37, "Dtime:", 8);
  label(GroupBox4, 38, "uS", 128);

  QGroupBox** const channelBoxes[] = {&GroupBoxA, &GroupBoxB, &GroupBoxC, &GroupBoxD, &GroupBoxE};
  for (int channel = 1; channel <= model::kChannels; ++channel) {
    const std::string x(1, model::ChannelLetter(channel));
    QGroupBox*& box = *channelBoxes[channel - 1];
    const int firstLabel = 6 * (channel - 1) + 1;
    groupBox(box, ("GroupBox" + x).c_str(), (" Channel " + x + " ").c_str(), 8, 136 + 64 * (channel - 1),
             537);
    label(box, firstLabel, "Sync.:", 8);
    label(box, firstLabel + 1, "Delay:", 128);
    label(box, firstLabel + 2, "uS", 248);
    label(box, firstLabel + 3, "Duration:", 272);
    label(box, firstLabel + 4, "uS", 400);
    label(box, firstLabel + 5, "Out:", 424);
  }

  // One control for each parameter of the model's table.
  for (int i = 0; i < model::kParameterCount; ++i)
    controls_[static_cast<std::size_t>(i)] = BuildControl(model::ParameterAt(i));
  BindNamedControls();

  // Tab order: the boxes from top left to bottom, inside a box from left to
  // right. The toggle buttons take no focus.
  const QGroupBox* const boxes[] = {GroupBox1, GroupBox2, GroupBox3, GroupBox4, GroupBoxA,
                                    GroupBoxB, GroupBoxC, GroupBoxD, GroupBoxE};
  std::vector<QWidget*> chain;
  for (const QGroupBox* box : boxes) {
    const std::size_t first = chain.size();
    for (QWidget* control : controls_)
      if (control->parentWidget() == box && (control->focusPolicy() & Qt::TabFocus)) chain.push_back(control);
    std::sort(chain.begin() + static_cast<std::ptrdiff_t>(first), chain.end(),
              [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
  }
  for (std::size_t i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setProperty("Tag", 0);
  StatusBar->setSizeGripEnabled(false);
  StatusBar->setFixedHeight(kStatusBarHeight);
  // It holds the keyboard focus at start, so that no field has it.
  StatusBar->setFocusPolicy(Qt::ClickFocus);
  for (int i = 0; i < 2; ++i) {
    Panels[i] = new QLabel(StatusBar);
    Panels[i]->setObjectName(QStringLiteral("Panel%1").arg(i));
    Panels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  }
  Panels[0]->setFixedWidth(kStatusPanel0Width);
  StatusBar->addWidget(Panels[0]);
  StatusBar->addWidget(Panels[1], 1);
  setStatusBar(StatusBar);
}

namespace {

using FieldHandler = void (TMainForm::*)(QObject*);

// The value-changed handler that the fields of a time role share.
FieldHandler FieldHandlerOf(Role role) {
  switch (role) {
    case Role::kPeriod:
      return &TMainForm::edPer1Changed;
    case Role::kDead:
      return &TMainForm::edDt1Changed;
    case Role::kDelay:
      return &TMainForm::edDelAChanged;
    default:
      break;
  }
  return &TMainForm::edDurAChanged;
}

}  // namespace

QGroupBox* TMainForm::BoxOf(const model::Parameter& p) const {
  switch (p.role) {
    case Role::kPeriod:
    case Role::kEnable:
      return p.unit == 1 ? GroupBox1 : GroupBox2;
    case Role::kDead:
    case Role::kExternal:
      return p.unit == 1 ? GroupBox3 : GroupBox4;
    default:
      break;
  }
  QGroupBox* const channels[] = {GroupBoxA, GroupBoxB, GroupBoxC, GroupBoxD, GroupBoxE};
  return channels[p.unit - 1];
}

QWidget* TMainForm::BuildControl(const model::Parameter& p) {
  struct Place {
    int left;
    int width;
  };
  Place place{48, 73};  // period, dead time, trigger source
  switch (p.role) {
    case Role::kEnable:
    case Role::kExternal:
    case Role::kDelay:
      place = {168, 73};
      break;
    case Role::kDuration:
      place = {320, 73};
      break;
    case Role::kOutput:
      place = {448, 81};
      break;
    default:
      break;
  }

  QGroupBox* const box = BoxOf(p);
  QWidget* control = nullptr;
  switch (p.kind) {
    case Kind::kTime: {
      // Properties in the order a form file sets them, and the handler only
      // after them, so building the field raises nothing.
      auto* edit = new TFloatEdit(box);
      edit->setObjectName(QString::fromStdString(ControlName(p)));
      edit->setProperty("Tag", p.unit);
      edit->setGeometry(place.left, kRowTop, place.width, kControlHeight);
      edit->SetFormat(ffFixed);
      edit->SetDigits(2);
      edit->SetPrec(10);
      edit->SetMinMaxCheck(true);
      edit->SetMinValue(FieldMinimum(p));
      edit->SetMaxValue(p.max);
      edit->SetValue(kDesignValue);
      edit->SetValueVisible(true);
      const FieldHandler handler = FieldHandlerOf(p.role);
      // The diagram first: the field has taken the value even when sending
      // it fails.
      edit->OnChanged = [this, handler](TFloatEdit* sender) {
        SetupChanged();
        (this->*handler)(sender);
      };
      control = edit;
      break;
    }
    case Kind::kSwitch: {
      auto* button = new QToolButton(box);
      button->setObjectName(QString::fromStdString(ControlName(p)));
      button->setProperty("Tag", p.unit);
      button->setText(QStringLiteral("Enable"));
      button->setCheckable(true);
      button->setFocusPolicy(Qt::NoFocus);
      button->setStyleSheet(QString::fromLatin1(kLatchStyle));
      button->setGeometry(place.left, kRowTop, place.width, kControlHeight);
      connect(button, &QToolButton::clicked, this,
              [this, button] { Guarded([this, button] { btEn1Click(button); }); });
      connect(button, &QToolButton::toggled, this, [this] { SetupChanged(); });
      control = button;
      break;
    }
    case Kind::kChoice: {
      auto* combo = new QComboBox(box);
      combo->setObjectName(QString::fromStdString(ControlName(p)));
      combo->setProperty("Tag", p.unit);
      combo->setEditable(false);
      const model::ChoiceList choices = model::ChoicesOf(p.role);
      for (int i = 0; i < choices.count; ++i) combo->addItem(Text(std::string(choices.items[i].label)));
      combo->setCurrentIndex(-1);
      combo->setGeometry(place.left, kRowTop, place.width, kControlHeight);
      // Only the operator's choice raises the handler, not an index set by code.
      connect(combo, &QComboBox::activated, this,
              [this, combo] { Guarded([this, combo] { cbSyncAChange(combo); }); });
      connect(combo, &QComboBox::currentIndexChanged, this, [this] { SetupChanged(); });
      control = combo;
      break;
    }
  }
  return control;
}

void TMainForm::BindNamedControls() {
  const auto bind = [this](auto*& member, Role role, int unit) {
    using Control = std::remove_reference_t<decltype(*member)>;
    member = dynamic_cast<Control*>(controls_[static_cast<std::size_t>(model::IndexOf(role, unit))]);
  };
  bind(edPer1, Role::kPeriod, 1);
  bind(edPer2, Role::kPeriod, 2);
  bind(btEn1, Role::kEnable, 1);
  bind(btEn2, Role::kEnable, 2);
  bind(edDt1, Role::kDead, 1);
  bind(edDt2, Role::kDead, 2);
  bind(btEx1, Role::kExternal, 1);
  bind(btEx2, Role::kExternal, 2);
  TFloatEdit** const delays[] = {&edDelA, &edDelB, &edDelC, &edDelD, &edDelE};
  TFloatEdit** const durations[] = {&edDurA, &edDurB, &edDurC, &edDurD, &edDurE};
  QComboBox** const sources[] = {&cbSyncA, &cbSyncB, &cbSyncC, &cbSyncD, &cbSyncE};
  QComboBox** const outputs[] = {&cbPolA, &cbPolB, &cbPolC, &cbPolD, &cbPolE};
  for (int channel = 1; channel <= model::kChannels; ++channel) {
    bind(*delays[channel - 1], Role::kDelay, channel);
    bind(*durations[channel - 1], Role::kDuration, channel);
    bind(*sources[channel - 1], Role::kSource, channel);
    bind(*outputs[channel - 1], Role::kOutput, channel);
  }
}

// ---- Program start and end ------------------------------------------------------

void TMainForm::FormCreate() {
  // The decimal separator is "." whatever the system's regional settings say.
  std::setlocale(LC_NUMERIC, "C");
  QLocale::setDefault(QLocale::c());
  QCoreApplication::setApplicationName(Text(ProgTitle));
  LoadSettings();
  SetCaption();
  const int saved = SelPort;
  CurPort = 0;
  SelPort = 0;
  SelectPort(saved);
  Timer1->start();
}

void TMainForm::FormClose() {
  SaveSettings();
  Ombrix_ClosePort();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  Guarded([this] { FormClose(); });
  event->accept();
  // The diagram window belongs to this one and ends with it.
  if (diagram_) diagram_->close();
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shownOnce_) StatusBar->setFocus();
  shownOnce_ = true;
}

void TMainForm::LoadSettings() {
#ifdef OMBRIX_HAVE_SETTINGS
  settings::General general;
  general.left = x();
  general.top = y();
  general.port = PortName(SelPort);
  settings::Load(settingsPath_, *this, general);
  move(general.left, general.top);
  SelPort = Ombrix_GetPortNumber(general.port.c_str());
  CfgFileName = general.cfgFile;
#else
  SelPort = 0;
  CfgFileName = "Ombrix.fpga";
#endif
  // The lists took their indexes without a selection event.
  SetupChanged();
}

void TMainForm::SaveSettings() {
#ifdef OMBRIX_HAVE_SETTINGS
  settings::General general;
  general.left = x();
  general.top = y();
  general.port = PortName(SelPort);
  general.cfgFile = CfgFileName;
  try {
    settings::Save(settingsPath_, *this, general);
  } catch (const std::exception& e) {
    ShowDialog(Dialogs::Kind::kError, e.what());
  }
#endif
}

// ---- Messages -------------------------------------------------------------------

template <typename Handler>
void TMainForm::Guarded(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowApplicationError(e.what());
  } catch (...) {
    ShowApplicationError(std::string());
  }
}

void TMainForm::ShowDialog(Dialogs::Kind kind, const std::string& text) {
  static const std::string kError = "Error";
  static const std::string kInformation = "Information";
  const std::string& caption = kind == Dialogs::Kind::kError         ? kError
                               : kind == Dialogs::Kind::kInformation ? kInformation
                                                                     : ProgTitle;
  try {
    dialogs_->Show(kind, caption, text, this);
  } catch (...) {
    // A message that cannot be shown must not take the window down with it.
  }
}

void TMainForm::ShowApplicationError(const std::string& text) {
  ShowDialog(Dialogs::Kind::kApplicationError, ApplicationErrorText(text));
}

void TMainForm::SetCaption() { setWindowTitle(Text(ProgTitle + " " + ModelName + PortSuffix)); }

void TMainForm::SetPanel(int panel, const std::string& text) {
  // A panel cuts what does not fit (panel 0 is 120 pixels); the tooltip
  // holds the whole text.
  Panels[panel]->setText(Text(text));
  Panels[panel]->setToolTip(Text(text));
}

void TMainForm::MnExitClick() { close(); }

void TMainForm::MnAboutClick() {
  ShowDialog(Dialogs::Kind::kInformation, "Programmable Pulse Generator " + ModelName +
                                              "\ne-mail: " + OMBRIX_CONTACT + "\nweb: " + OMBRIX_HOMEPAGE +
                                              "\nSoftware version " + SoftwareVersion);
}

void TMainForm::MnDiagClick() {
  if (!diagram_) {
    diagram_ = new DiagramWindow(this, dialogs_);
    // As high as the present setup's lanes need.
    diagram_->Show(ReadSetup(controls_));
    diagram_->resize(diagram_->sizeHint());
    // Beside the panel where the screen has room, else below it, so that it
    // covers no field; where neither fits the window system decides.
    const QRect panel = frameGeometry();
    const QRect room = screen() ? screen()->availableGeometry() : QRect();
    for (const QPoint at :
         {QPoint(panel.right() + 8, panel.top()), QPoint(panel.left(), panel.bottom() + 8)}) {
      if (room.contains(QRect(at, diagram_->size()))) {
        diagram_->move(at);
        break;
      }
    }
  }
  diagram_->Show(ReadSetup(controls_));
  diagram_->show();
  diagram_->raise();
  diagram_->activateWindow();
}

DiagramWindow* TMainForm::Diagram() const { return diagram_; }

void TMainForm::SetupChanged() {
  if (!diagram_) return;
  try {
    diagram_->Show(ReadSetup(controls_));
  } catch (...) {
    // Called from inside the controls' own events: nothing may leave here.
  }
}

// ---- Ports ----------------------------------------------------------------------

QAction* TMainForm::PortItem(int port) const {
  if (port < 1 || port > 8) return nullptr;
  // The separator at position 4 lies between the USB and the COM items.
  return MnPort->actions().value(port <= 4 ? port - 1 : port);
}

void TMainForm::MnPortClick() { UpdatePortMenu(); }

void TMainForm::MnCOM1Click(QObject* sender) {
  // Qt flips a checkable item before it reports the click. The marks belong
  // to SelectPort and DeselectPort, which leave exactly the selected port's
  // item checked: put that back first.
  for (int port = 1; port <= 8; ++port) PortItem(port)->setChecked(port == SelPort);
  SelectPort(TagOf(sender));
}

void TMainForm::UpdatePortMenu() {
  for (int port = 1; port <= 8; ++port) {
    if (port == CurPort) continue;  // enabled since it opened; probing it would disturb it
    PortItem(port)->setEnabled(Ombrix_AccessPort(port));
  }
  MnClose->setEnabled(SelPort != 0);
}

void TMainForm::SelectPort(int port) {
  if (port == SelPort) return;
  if (SelPort != 0) DeselectPort();
  SelPort = port;
  if (port == 0) return;
  const std::string name = PortName(port);
  QAction* item = PortItem(port);
  if (item) item->setChecked(true);
  MnClose->setEnabled(true);
  if (Ombrix_OpenPort(port)) {
    if (item) item->setEnabled(true);
    PortSuffix = " on " + name;
    SetCaption();
    CurPort = port;
  } else {
    if (item) item->setEnabled(false);
    ShowDialog(Dialogs::Kind::kError, "Port " + name + " is not available.");
    Ombrix_ClosePort();
    CurPort = 0;
  }
}

void TMainForm::DeselectPort() {
  Ombrix_ClosePort();
  CurPort = 0;
  const QList<QAction*> items = MnPort->actions();
  for (int position = 0; position <= 8 && position < items.size(); ++position)
    items[position]->setChecked(false);
  MnClose->setEnabled(false);
  PortSuffix.clear();
  SetCaption();
}

// ---- Parameter download -------------------------------------------------------

std::string TMainForm::LastErrorText() const {
  const char* text = nullptr;
  Ombrix_GetLastError(&text);
  return text ? text : "";
}

namespace {

// Carries out one write through the device library's own call for it, so
// that the library checks unit and value and words any failure.
bool Execute(const model::Write& write) {
  switch (write.setter) {
    case Setter::kPeriod:
      return Ombrix_SetPeriod(write.unit, write.value);
    case Setter::kDead:
      return Ombrix_SetDead(write.unit, write.value);
    case Setter::kDelay:
      return Ombrix_SetDelay(write.unit, write.value);
    case Setter::kPulse:
      return Ombrix_SetPulse(write.unit, write.value);
    case Setter::kMode:
      return Ombrix_SetMode(write.unit, static_cast<int32_t>(write.value));
    case Setter::kEnable:
      break;
  }
  return Ombrix_Enable(static_cast<int32_t>(write.value));
}

bool IsTime(const model::Write& write) {
  return write.setter != Setter::kMode && write.setter != Setter::kEnable;
}

}  // namespace

void TMainForm::Send(const model::Write& write) {
  if (!DeviceOnline || fillingControls_) return;
  if (!Execute(write)) throw std::runtime_error(LastErrorText());
}

void TMainForm::SendTime(Role role, QObject* sender) {
  const int index = model::IndexOf(role, TagOf(sender));
  if (index < 0 || controls_[static_cast<std::size_t>(index)] != sender)
    throw std::logic_error("value handler called without its field");
  Send(model::WriteOf(ReadSetup(controls_), index));
}

void TMainForm::edPer1Changed(QObject* sender) { SendTime(Role::kPeriod, sender); }

void TMainForm::edDt1Changed(QObject* sender) { SendTime(Role::kDead, sender); }

void TMainForm::edDelAChanged(QObject* sender) { SendTime(Role::kDelay, sender); }

void TMainForm::edDurAChanged(QObject* sender) { SendTime(Role::kDuration, sender); }

void TMainForm::cbSyncAChange(QObject* sender) { SendChannelMode(TagOf(sender)); }

void TMainForm::btEn1Click(QObject*) { SendEnableMask(); }

int TMainForm::ModeOf(int source, int output) { return model::ModeOf(source, output); }

void TMainForm::SendChannelMode(int channel) {
  const int index = model::IndexOf(Role::kSource, channel);
  if (index < 0) {
    // No such channel: mode 0 goes to the library, which refuses the channel.
    Send(model::Write{Setter::kMode, channel, 0, -1, 0});
    return;
  }
  Send(model::WriteOf(ReadSetup(controls_), index));
}

void TMainForm::SendEnableMask() {
  // Every switch's write is the whole enable mask.
  Send(model::WriteOf(ReadSetup(controls_), model::IndexOf(Role::kEnable, 1)));
}

void TMainForm::SendAllParameters() {
  // The time writes go out whatever DeviceOnline says and whatever they
  // answer; the mode and enable writes behave as when sent alone, so a
  // refusal ends the sequence.
  for (const model::Write& write : model::AllWrites(ReadSetup(controls_))) {
    if (IsTime(write)) {
      Execute(write);
    } else {
      Send(write);
    }
  }
}

void TMainForm::MnRldClick() { SendAllParameters(); }

// ---- Named setups -----------------------------------------------------------------

void TMainForm::MnSetupsPopup() {
  for (QAction* stale : MnSetups->actions()) {
    if (stale != MnSetupSave) delete stale;
  }
  MnSetups->addSeparator()->setObjectName(QStringLiteral("NSetups"));
  std::vector<std::string> names;
  std::string failure;
  try {
    names = model::SetupStore::Default().Names();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (names.empty()) {
    // Says why nothing can be recalled, in place of the list.
    QAction* none =
        MnSetups->addAction(failure.empty() ? QStringLiteral("(no setups stored)") : Text(failure));
    none->setObjectName(QStringLiteral("MnSetupNone"));
    none->setEnabled(false);
  }
  for (const std::string& name : names) {
    QAction* recall = MnSetups->addAction(Text(name));
    recall->setObjectName(QStringLiteral("MnSetupRecall"));
    recall->setProperty("SetupName", Text(name));
    connect(recall, &QAction::triggered, this,
            [this, recall] { Guarded([this, recall] { MnSetupRecallClick(recall); }); });
  }
}

void TMainForm::MnSetupSaveClick() {
  const model::Setup setup = ReadSetup(controls_);
  // A setup no front could read back is not stored.
  const std::string invalid = model::Validate(setup);
  if (!invalid.empty()) {
    ShowDialog(Dialogs::Kind::kError, "The setup cannot be saved: " + invalid);
    return;
  }
  try {
    const model::SetupStore store = model::SetupStore::Default();
    std::string name;
    if (!dialogs_->AskSetupName(store.Names(), &name, this)) return;
    store.Save(name, setup);
  } catch (const std::exception& e) {
    ShowDialog(Dialogs::Kind::kError, e.what());
  }
}

void TMainForm::MnSetupRecallClick(QObject* sender) {
  RecallSetup(sender->property("SetupName").toString().toStdString());
}

void TMainForm::RecallSetup(const std::string& name) {
  model::Setup setup;
  try {
    setup = model::SetupStore::Default().Recall(name);
  } catch (const std::exception& e) {
    ShowDialog(Dialogs::Kind::kError, e.what());
    return;
  }
  {
    struct Filling {
      bool& flag;
      explicit Filling(bool& f) : flag(f) { flag = true; }
      ~Filling() { flag = false; }
    } filling{fillingControls_};
    ShowSetup(controls_, setup);
  }
  // The lists and buttons took theirs without a change event.
  SetupChanged();
  SendAllParameters();
}

// ---- Polling and FPGA configuration -------------------------------------------

void TMainForm::Timer1Timer() {
  // No poll starts while this one, and the configuration it may start, runs;
  // the next comes one interval after this one ended.
  Timer1->stop();
  struct Restart {
    QTimer* timer;
    ~Restart() { timer->start(); }
  } restart{Timer1};

  if (CurPort == 0) {
    SetPanel(0, std::string());
    AutoConfigDone = false;
    // Without a port nothing can be sent: changes made now stay in the
    // window until the next send-all.
    DeviceOnline = false;
    return;
  }

  std::string info;
  const char* text = nullptr;
  if (Ombrix_GetInfo(&text) && text) info = text;
  DeviceOnline = info.size() >= ModelName.size() && info.compare(0, ModelName.size(), ModelName) == 0;
  if (DeviceOnline) {
    SetPanel(0, info);
    if (!AutoConfigDone) ConfigureFpga(CfgFileName);
    AutoConfigDone = true;
  } else {
    SetPanel(0, "OFF LINE");
    AutoConfigDone = false;
  }
}

void TMainForm::ConfigureFpga(const std::string& fileName) {
  WaitCursor cursor;
  std::string failure;
  try {
    SetPanel(1, "Configuration FPGA...");
    Panels[1]->repaint();
    const std::string image = LoadImage(ImagePath(fileName, settingsPath_));
    if (!Ombrix_ConfigFPGA(image.data(), static_cast<int32_t>(image.size())))
      throw std::runtime_error("FPGA configuration error!");
    SetPanel(1, std::string());
    std::this_thread::sleep_for(kSettleAfterUpload);
    SendAllParameters();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure.clear();
  }
  cursor.Restore();
  SetPanel(1, failure);
  ShowDialog(Dialogs::Kind::kError, failure);
}

void TMainForm::MnRcfgClick() {
  repaint();
  ConfigureFpga(CfgFileName);
}

}  // namespace ombrix::app
