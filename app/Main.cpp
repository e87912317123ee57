#include "Main.h"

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
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Floatedit.h"
#include "ombrix.h"

#ifdef OMBRIX_HAVE_SETTINGS
#include "Settings.h"
#endif

#ifndef OMBRIX_CONTACT_EMAIL
#define OMBRIX_CONTACT_EMAIL "support@example.com"
#endif

namespace ombrix::app {

const std::string ProgTitle = "Programmable Pulse Generator";
const std::string ModelName = "Ombrix-5";
std::string PortSuffix;
std::string CfgFileName;
bool DeviceOnline = false;
bool AutoConfigDone = false;

namespace {

using controls::ffFixed;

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
constexpr double kMaxTime = 10000000;
constexpr std::chrono::milliseconds kPollInterval{300};
// The FPGA needs a moment after its image before it takes register writes.
constexpr std::chrono::milliseconds kSettleAfterUpload{100};

const char* const kSourceItems[] = {"Disabled",   "Auto 1",     "Auto 2",    "Ext 1 Rise",
                                    "Ext 1 Fall", "Ext 2 Rise", "Ext 2 Fall"};
const char* const kOutputItems[] = {"Pulse High", "Pulse Low", "Level High", "Level Low"};

int TagOf(const QObject* object) { return object ? object->property("Tag").toInt() : 0; }

TFloatEdit* FieldOf(QObject* sender) {
  auto* field = dynamic_cast<TFloatEdit*>(sender);
  if (!field) throw std::logic_error("value handler called without its field");
  return field;
}

std::string PortName(int port) {
  const char* name = nullptr;
  Ombrix_GetPortName(port, &name);
  return name ? name : "";
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

// FPGA images are a few hundred KiB; a file far beyond that (or a device
// that never ends) is not one, and must not take all the memory.
constexpr std::size_t kMaxImageSize = 64 * 1024 * 1024;

// Reads the whole file; fails with "Cannot open file <name>" when it cannot be
// opened for reading.
std::vector<uint8_t> ReadWholeFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Cannot open file " + name);
  }
  std::vector<uint8_t> bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kMaxImageSize)
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxImageSize) {
      ::close(fd);
      throw std::runtime_error("Cannot read file " + name);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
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
  connect(MnAbout, &QAction::triggered, this, [this] { Guarded([this] { MnAboutClick(); }); });
}

void TMainForm::BuildLayout() {
  Client = new QWidget(this);
  Client->setObjectName(QStringLiteral("Client"));
  setCentralWidget(Client);

  auto tag = [](QObject* object, int value) { object->setProperty("Tag", value); };
  auto groupBox = [&](QGroupBox*& box, const char* name, const char* caption, int left, int top, int width) {
    box = new QGroupBox(QString::fromLatin1(caption), Client);
    box->setObjectName(QString::fromLatin1(name));
    tag(box, 0);
    box->setGeometry(left, top, width, kGroupBoxHeight);
  };
  auto label = [&](QWidget* box, int number, const char* text, int left) {
    auto* l = new QLabel(QString::fromLatin1(text), box);
    l->setObjectName(QStringLiteral("Label%1").arg(number));
    tag(l, 0);
    // Sized to its text, as an auto-sized label is.
    l->setGeometry(left, kLabelTop, l->fontMetrics().horizontalAdvance(l->text()), kLabelHeight);
    Labels[number] = l;
  };
  // Properties in the order a form file sets them, and the handler only after
  // them, so building the field raises nothing.
  auto field = [&](TFloatEdit*& edit, QWidget* box, const char* name, int unit, int left, double minValue,
                   void (TMainForm::*handler)(QObject*)) {
    edit = new TFloatEdit(box);
    edit->setObjectName(QString::fromLatin1(name));
    tag(edit, unit);
    edit->setGeometry(left, kRowTop, 73, kControlHeight);
    edit->SetFormat(ffFixed);
    edit->SetDigits(2);
    edit->SetPrec(10);
    edit->SetMinMaxCheck(true);
    edit->SetMinValue(minValue);
    edit->SetMaxValue(kMaxTime);
    edit->SetValue(kDesignValue);
    edit->SetValueVisible(true);
    edit->OnChanged = [this, handler](TFloatEdit* sender) { (this->*handler)(sender); };
  };
  auto combo = [&](QComboBox*& box, QWidget* parent, const char* name, int unit, int left, int width,
                   const auto& items) {
    box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    tag(box, unit);
    box->setEditable(false);
    for (const char* text : items) box->addItem(QString::fromLatin1(text));
    box->setCurrentIndex(-1);
    box->setGeometry(left, kRowTop, width, kControlHeight);
    // Only the operator's choice raises the handler, not an index set by code.
    QComboBox* sender = box;
    connect(box, &QComboBox::activated, this,
            [this, sender] { Guarded([this, sender] { cbSyncAChange(sender); }); });
  };
  auto button = [&](QToolButton*& b, QWidget* parent, const char* name, int unit) {
    b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    tag(b, unit);
    b->setText(QStringLiteral("Enable"));
    b->setCheckable(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setGeometry(168, kRowTop, 73, kControlHeight);
    QToolButton* sender = b;
    connect(b, &QToolButton::clicked, this,
            [this, sender] { Guarded([this, sender] { btEn1Click(sender); }); });
  };

  groupBox(GroupBox1, "GroupBox1", " Auto Generator 1  ", 8, 8, 265);
  label(GroupBox1, 32, "Period:", 8);
  field(edPer1, GroupBox1, "edPer1", 1, 48, 0.02, &TMainForm::edPer1Changed);
  label(GroupBox1, 33, "uS", 128);
  button(btEn1, GroupBox1, "btEn1", 1);

  groupBox(GroupBox2, "GroupBox2", " Auto Generator 2  ", 280, 8, 265);
  label(GroupBox2, 31, "Period:", 8);
  field(edPer2, GroupBox2, "edPer2", 2, 48, 0.02, &TMainForm::edPer1Changed);
  label(GroupBox2, 34, "uS", 128);
  button(btEn2, GroupBox2, "btEn2", 2);

  groupBox(GroupBox3, "GroupBox3", " External Sync. 1 ", 8, 72, 265);
  label(GroupBox3, 35, "Dtime:", 8);
  field(edDt1, GroupBox3, "edDt1", 1, 48, -0.001, &TMainForm::edDt1Changed);
  label(GroupBox3, 36, "uS", 128);
  button(btEx1, GroupBox3, "btEx1", 1);

  groupBox(GroupBox4, "GroupBox4", " External Sync. 2 ", 280, 72, 265);
  label(GroupBox4, 37, "Dtime:", 8);
  field(edDt2, GroupBox4, "edDt2", 2, 48, -0.001, &TMainForm::edDt1Changed);
  label(GroupBox4, 38, "uS", 128);
  button(btEx2, GroupBox4, "btEx2", 2);

  struct Channel {
    QGroupBox** box;
    QComboBox** source;
    TFloatEdit** delay;
    TFloatEdit** duration;
    QComboBox** output;
  };
  const Channel channels[] = {
      {&GroupBoxA, &cbSyncA, &edDelA, &edDurA, &cbPolA}, {&GroupBoxB, &cbSyncB, &edDelB, &edDurB, &cbPolB},
      {&GroupBoxC, &cbSyncC, &edDelC, &edDurC, &cbPolC}, {&GroupBoxD, &cbSyncD, &edDelD, &edDurD, &cbPolD},
      {&GroupBoxE, &cbSyncE, &edDelE, &edDurE, &cbPolE},
  };
  for (int i = 0; i < 5; ++i) {
    const int unit = i + 1;
    const std::string x(1, static_cast<char>('A' + i));
    const Channel& c = channels[i];
    const int firstLabel = 6 * i + 1;
    groupBox(*c.box, ("GroupBox" + x).c_str(), (" Channel " + x + " ").c_str(), 8, 136 + 64 * i, 537);
    label(*c.box, firstLabel, "Sync.:", 8);
    combo(*c.source, *c.box, ("cbSync" + x).c_str(), unit, 48, 73, kSourceItems);
    label(*c.box, firstLabel + 1, "Delay:", 128);
    field(*c.delay, *c.box, ("edDel" + x).c_str(), unit, 168, -0.001, &TMainForm::edDelAChanged);
    label(*c.box, firstLabel + 2, "uS", 248);
    label(*c.box, firstLabel + 3, "Duration:", 272);
    field(*c.duration, *c.box, ("edDur" + x).c_str(), unit, 320, 0.01, &TMainForm::edDurAChanged);
    label(*c.box, firstLabel + 4, "uS", 400);
    label(*c.box, firstLabel + 5, "Out:", 424);
    combo(*c.output, *c.box, ("cbPol" + x).c_str(), unit, 448, 81, kOutputItems);
  }

  // Tab order: the boxes from top left to bottom, inside a channel box
  // source, delay, duration, output. The toggle buttons take no focus.
  QWidget* const chain[] = {edPer1,  edPer2, edDt1,  edDt2,  cbSyncA, edDelA, edDurA, cbPolA,
                            cbSyncB, edDelB, edDurB, cbPolB, cbSyncC, edDelC, edDurC, cbPolC,
                            cbSyncD, edDelD, edDurD, cbPolD, cbSyncE, edDelE, edDurE, cbPolE};
  for (std::size_t i = 1; i < std::size(chain); ++i) setTabOrder(chain[i - 1], chain[i]);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  tag(StatusBar, 0);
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

void TMainForm::SetPanel(int panel, const std::string& text) { Panels[panel]->setText(Text(text)); }

void TMainForm::MnExitClick() { close(); }

void TMainForm::MnAboutClick() {
  ShowDialog(Dialogs::Kind::kInformation,
             "Programmable Pulse Generator " + ModelName + "\ne-mail: " + OMBRIX_CONTACT_EMAIL);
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
// A false result of the device library becomes an error with its text.
void Require(bool ok, const TMainForm& form) {
  if (!ok) throw std::runtime_error(form.LastErrorText());
}
}  // namespace

void TMainForm::edPer1Changed(QObject* sender) {
  const double value = FieldOf(sender)->Value();
  if (!DeviceOnline) return;
  Require(Ombrix_SetPeriod(TagOf(sender), value), *this);
}

void TMainForm::edDt1Changed(QObject* sender) {
  const double value = FieldOf(sender)->Value();
  if (!DeviceOnline) return;
  Require(Ombrix_SetDead(TagOf(sender), value), *this);
}

void TMainForm::edDelAChanged(QObject* sender) {
  const double value = FieldOf(sender)->Value();
  if (!DeviceOnline) return;
  Require(Ombrix_SetDelay(TagOf(sender), value), *this);
}

void TMainForm::edDurAChanged(QObject* sender) {
  const double value = FieldOf(sender)->Value();
  if (!DeviceOnline) return;
  Require(Ombrix_SetPulse(TagOf(sender), value), *this);
}

void TMainForm::cbSyncAChange(QObject* sender) { SendChannelMode(TagOf(sender)); }

void TMainForm::btEn1Click(QObject*) { SendEnableMask(); }

int TMainForm::ModeOf(int source, int output) {
  switch (output) {
    case 0:  // Pulse High
      return source;
    case 1:  // Pulse Low: inverted (-1, no source, stays -1)
      return source | 8;
    case 2:  // Level High: no trigger, output resting high
      return 8;
    default:  // Level Low, or no output form chosen
      return 0;
  }
}

TFloatEdit* TMainForm::DelayField(int channel) const {
  TFloatEdit* const fields[] = {edDelA, edDelB, edDelC, edDelD, edDelE};
  return fields[channel - 1];
}

TFloatEdit* TMainForm::DurationField(int channel) const {
  TFloatEdit* const fields[] = {edDurA, edDurB, edDurC, edDurD, edDurE};
  return fields[channel - 1];
}

QComboBox* TMainForm::SourceBox(int channel) const {
  QComboBox* const boxes[] = {cbSyncA, cbSyncB, cbSyncC, cbSyncD, cbSyncE};
  return boxes[channel - 1];
}

QComboBox* TMainForm::OutputBox(int channel) const {
  QComboBox* const boxes[] = {cbPolA, cbPolB, cbPolC, cbPolD, cbPolE};
  return boxes[channel - 1];
}

void TMainForm::SendChannelMode(int channel) {
  int mode = 0;
  if (channel >= 1 && channel <= 5)
    mode = ModeOf(SourceBox(channel)->currentIndex(), OutputBox(channel)->currentIndex());
  if (!DeviceOnline) return;
  Require(Ombrix_SetMode(channel, mode), *this);
}

void TMainForm::SendEnableMask() {
  int mask = 0;
  if (btEn1->isChecked()) mask += 1;
  if (btEn2->isChecked()) mask += 2;
  if (btEx1->isChecked()) mask += 4;
  if (btEx2->isChecked()) mask += 8;
  if (!DeviceOnline) return;
  Require(Ombrix_Enable(mask), *this);
}

void TMainForm::SendAllParameters() {
  // The time writes go out whatever DeviceOnline says and whatever they
  // answer; the mode and enable writes behave as when sent alone.
  Ombrix_SetPeriod(1, edPer1->Value());
  Ombrix_SetPeriod(2, edPer2->Value());
  Ombrix_SetDead(1, edDt1->Value());
  Ombrix_SetDead(2, edDt2->Value());
  for (int channel = 1; channel <= 5; ++channel) {
    Ombrix_SetDelay(channel, DelayField(channel)->Value());
    Ombrix_SetPulse(channel, DurationField(channel)->Value());
    SendChannelMode(channel);
  }
  SendEnableMask();
}

void TMainForm::MnRldClick() { SendAllParameters(); }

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
    const std::vector<uint8_t> image = ReadWholeFile(fileName);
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
