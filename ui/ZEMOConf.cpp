#include "ZEMOConf.h"

#include <algorithm>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QSpinBox>
#include <QLabel>
#include <QSocketNotifier>
#include <QStringList>

#include "AdapterText.h"
#include "Application.h"
#include "BlockingSequence.h"
#include "Console.h"
#include "Exchange.h"
#include "RadioGroup.h"
#include "ProtocolCatalogue.h"
#include "Transport.h"
#include "WindowJournal.h"
#include "ui_ZEMOConf.h"

#ifdef _WIN32
#include <windows.h>
// <windows.h> maps MessageBox to MessageBoxW, which would rename our call of
// TApplication::MessageBox into a member that does not exist.
#undef MessageBox
#else
#include "DeviceWatch.h"
#endif

TForm1 *Form1 = nullptr;

namespace {

// The protocol menu's controls: its three sub-menus and its items, which
// the catalogue's MenuGroupCaptions and MenuOrder describe.
struct SubMenu {
  QMenu *TForm1::*member;
  const char *name;
};
constexpr SubMenu kSubMenus[] = {{&TForm1::N1, "N1"}, {&TForm1::N2, "N2"}, {&TForm1::N3, "N3"}};

struct MenuItem {
  QAction *TForm1::*member;
  const char *name;
  std::uint8_t id;
};
constexpr MenuItem kMenuItems[] = {
    {&TForm1::N6, "N6", 3},
    {&TForm1::XK3181, "XK3181", 54},
    {&TForm1::DigiDevice1, "DigiDevice1", 57},
    {&TForm1::A12ESS1, "A12ESS1", 34},
    {&TForm1::RITENVES1, "RITENVES1", 42},
    {&TForm1::N91, "N91", 37},
    {&TForm1::DINGE1, "DINGE1", 28},
    {&TForm1::CAS5010A1, "CAS5010A1", 8},
    {&TForm1::N41, "N41", 58},
    {&TForm1::NVT1, "NVT1", 27},
    {&TForm1::N92, "N92", 61},
    {&TForm1::DG4001, "DG4001", 53},
    {&TForm1::XK3118K51, "XK3118K51", 62},
    {&TForm1::SMARTF11, "SMARTF11", 33},
    {&TForm1::N9, "N9", 19},
    {&TForm1::MIDDLE1, "MIDDLE1", 18},
    {&TForm1::N4, "N4", 29},
    {&TForm1::N5, "N5", 17},
    {&TForm1::PMS613New1, "PMS613New1", 25},
    {&TForm1::EVAPRO1, "EVAPRO1", 59},
    {&TForm1::GPS1, "GPS1", 5},
    {&TForm1::N2061, "N2061", 55},
    {&TForm1::ATZTank1, "ATZTank1", 50},
    {&TForm1::N7, "N7", 24},
    {&TForm1::BarCode1, "BarCode1", 2},
    {&TForm1::N11, "N11", 60},
    {&TForm1::N8, "N8", 46},
};

// Items carry their identifier as data; the captions hold no '&', so no
// item gets a mnemonic.
void buildProtocolMenu(TForm1 &form) {
  for (std::size_t i = 0; i < std::size(kSubMenus); ++i) {
    const SubMenu &sub = kSubMenus[i];
    QMenu *menu = form.PopupMenu1->addMenu(QString::fromUtf8(MenuGroupCaptions[i]));
    menu->setObjectName(QString::fromLatin1(sub.name));
    form.*sub.member = menu;
    for (const std::uint8_t id : MenuOrder) {
      const ProtocolRow *row = FindProtocol(id);
      if (row->group != static_cast<int>(i + 1))
        continue;
      const MenuItem &item = *std::ranges::find(kMenuItems, id, &MenuItem::id);
      QAction *action = menu->addAction(QString::fromUtf8(row->caption));
      action->setObjectName(QString::fromLatin1(item.name));
      action->setData(int{item.id});
      QObject::connect(action, &QAction::triggered, &form,
                       TApplication::Guard([&form, action] { form.ProtocolSelectClick(action); }));
      form.*item.member = action;
    }
  }
}

void setEnabledStates(TForm1 &form, const Enabled &states) {
  form.sePeriod->setEnabled(states.period);
  form.edAdr485->setEnabled(states.adr485);
  form.edAdrQz->setEnabled(states.adrQz);
}

QString toQString(const std::u16string &text) { return QString::fromStdU16String(text); }

} // namespace

TForm1::TForm1(QWidget *owner) : QWidget(owner), ui(new Ui::TForm1) {
  ui->setupUi(this);
  REDbg = ui->REDbg;
  GroupBox1 = ui->GroupBox1;
  GroupBox3 = ui->GroupBox3;
  cbSpeedExt = ui->cbSpeedExt;
  cbSpeedQz = ui->cbSpeedQz;
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  buildProtocolMenu(*this);
  BitBtn2 = ui->BitBtn2;
  rgStop485 = ui->rgStop485;
  rgParity485 = ui->rgParity485;
  sePeriod = ui->sePeriod;
  Label1 = ui->Label1;
  Label2 = ui->Label2;
  rgExtInt = ui->rgExtInt;
  Label3 = ui->Label3;
  edAdr485 = ui->edAdr485;
  Button1 = ui->Button1;
  lbSerial = ui->lbSerial;
  rgParityQz = ui->rgParityQz;
  rgStopQz = ui->rgStopQz;
  edAdrQz = ui->edAdrQz;
  pSn = ui->pSn;
  pFw = ui->pFw;
  Label4 = ui->Label4;
  edProtocol = ui->edProtocol;
  cbFixIB = ui->cbFixIB;
  m_journal = std::make_unique<WindowJournal>(REDbg);

  // Labels take the width of their caption, whatever face stands in for the
  // form's font, so that "SN" and "FW" read whole beside their panels.
  for (QLabel *label : {lbSerial, Label1, Label2, Label3, Label4})
    label->resize(label->sizeHint().width(), label->height());

  // Until a value is read into them, the speed boxes show their own names
  // with no item selected. Text typed into them is no selection either: the
  // Save takes a speed only from an item of the list.
  for (QComboBox *box : {cbSpeedExt, cbSpeedQz}) {
    box->setCurrentIndex(-1);
    box->setEditText(box->objectName());
    QLineEdit *edit = box->lineEdit();
    connect(edit, &QLineEdit::textEdited, box, [box, edit] {
      if (box->currentIndex() == -1)
        return;
      const QString typed = edit->text();
      const int caret = edit->cursorPosition();
      box->setCurrentIndex(-1);
      edit->setText(typed);
      edit->setCursorPosition(caret);
    });
  }

  connect(Button1, &QPushButton::clicked, this, TApplication::Guard([this] { Button1Click(); }));
  connect(BitBtn2, &QPushButton::clicked, this, TApplication::Guard([this] { BitBtn2Click(); }));
  for (QWidget *watched : {static_cast<QWidget *>(REDbg), static_cast<QWidget *>(Button1),
                           static_cast<QWidget *>(BitBtn2)})
    watched->installEventFilter(this);
  m_drawBound.setSingleShot(true);
  m_drawBound.setInterval(kDrawBoundMs);
  connect(&m_drawBound, &QTimer::timeout, this, [this] { HandleShow(); });
  WatchDevices();
}

TForm1::~TForm1() { delete ui; }

void TForm1::WatchDevices() {
#ifndef _WIN32
  m_deviceWatch = std::make_unique<DeviceWatch>();
  for (int descriptor : m_deviceWatch->Descriptors()) {
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, TApplication::Guard([this, descriptor] {
      // Each change is one device-change message, as Windows would send it.
      for (int changes = m_deviceWatch->TakeChanges(descriptor); changes > 0; --changes)
        Dispatch(kDeviceChangeMessage);
    }));
  }
#endif
}

// The show handler connects to the adapter, and a silent one holds the
// window for the length of its time-outs: it runs once the window has been
// drawn, so that the user sees the window while it waits. A window restored
// by the window system is not shown anew.
void TForm1::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (event->spontaneous())
    return;
  m_showPending = true;
  m_drawBound.start();
}

void TForm1::paintEvent(QPaintEvent *event) {
  QWidget::paintEvent(event);
  // The children are painted after the window itself and the frame goes to
  // the screen before the loop runs its next timer.
  if (m_showPending)
    QTimer::singleShot(0, this, [this] { HandleShow(); });
}

void TForm1::HandleShow() {
  if (!m_showPending)
    return;
  m_showPending = false;
  m_drawBound.stop();
  TApplication::Guarded([this] { FormShow(); });
  emit ShowHandled();
}

namespace {
bool IsReturnKey(const QKeyEvent &press) {
  return press.key() == Qt::Key_Return || press.key() == Qt::Key_Enter;
}
// The modifiers that change what a key means (the keypad's does not).
Qt::KeyboardModifiers Modifiers(const QKeyEvent &press) { return press.modifiers() & ~Qt::KeypadModifier; }
} // namespace

bool TForm1::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() != QEvent::KeyPress)
    return QWidget::eventFilter(watched, event);
  const auto &press = *static_cast<QKeyEvent *>(event);
  if (watched == REDbg)
    return ConsoleKeyPress(press);
  // Enter on a focused push button clicks it, as Space does; once per press.
  if ((watched == Button1 || watched == BitBtn2) && IsReturnKey(press) && Modifiers(press) == Qt::NoModifier) {
    if (!press.isAutoRepeat())
      static_cast<QPushButton *>(watched)->click();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// The console's key presses reach REDbgKeyPress before the console handles
// them itself: Enter sends line 0 before its own line break is inserted. The
// characters are those a key types: Enter and Shift+Enter 13, Ctrl+Enter 10.
bool TForm1::ConsoleKeyPress(const QKeyEvent &press) {
  if (m_forwardingKey)
    return false;
  const Qt::KeyboardModifiers modifiers = Modifiers(press);
  char16_t key = press.text().isEmpty() ? 0 : press.text().at(0).unicode();
  if (IsReturnKey(press))
    key = modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier ? kEnterKey
          : modifiers == Qt::ControlModifier                             ? kLineFeed
                                                                         : 0;
  // Enter with an adapter open is an exchange, which holds the window. The
  // console handles the key within it, so that its line break and its
  // scrolling are done before the user's input of meanwhile is dropped.
  std::optional<BlockingSequence> exchange;
  if (key == kEnterKey && DeviceHandle != 0)
    exchange.emplace(BlockingSequence::Cursor::Unchanged);
  if (key != 0)
    TApplication::Guarded([this, &key] { REDbgKeyPress(key); });
  const bool shiftEnter = IsReturnKey(press) && modifiers == Qt::ShiftModifier;
  if (!exchange && !shiftEnter)
    return false; // the key goes on to the console
  // Shift+Enter breaks the line as Enter does: a soft break would make two
  // lines on screen of what is sent as one.
  QKeyEvent plain(press.type(), press.key(), press.modifiers() & ~Qt::ShiftModifier, press.text(),
                  press.isAutoRepeat(), press.count());
  m_forwardingKey = true;
  QCoreApplication::sendEvent(REDbg, &plain);
  m_forwardingKey = false;
  return true;
}

bool TForm1::nativeEvent(const QByteArray &eventType, void *message, qintptr *result) {
#ifdef _WIN32
  bool handled = false;
  TApplication::Guarded([&] { handled = Dispatch(static_cast<MSG *>(message)->message); });
  if (handled) {
    *result = TRUE;
    return true;
  }
#endif
  return QWidget::nativeEvent(eventType, message, result);
}

bool TForm1::Dispatch(unsigned message) {
  if (message != kDeviceChangeMessage)
    return false;
  WMDeviceChange();
  return true;
}

void TForm1::FormShow() {
  if (!TransportLibrary)
    TransportLibrary = BindTransportLibrary();
  if (!TransportLibrary) {
    TApplication::MessageBox(QStringLiteral("Драйвер устройств WQ не установлен."),
                             QStringLiteral("Velotrax Firmware Loader"), QMessageBox::Critical);
    return;
  }
  ListAndOpen(ListingCaller::Show, *this, AdapterOpen);
  Settle(*this, AdapterOpen, ConfigLoaded);
}

void TForm1::WMDeviceChange() {
  if (!TransportLibrary)
    return;
  if (!ConfigLoaded)
    ListAndOpen(ListingCaller::DeviceChange, *this, AdapterOpen);
  Settle(*this, AdapterOpen, ConfigLoaded);
}

// Lines come as the adapter's 8-bit text.
void TForm1::AppendConsoleLine(const std::string &line) {
  Console::AppendLine(REDbg, toQString(FromAdapterText(line)));
}

const QString TForm1::kNoAnswer = QStringLiteral("Адаптер не отвечает");
const QString TForm1::kNotConfirmed = QStringLiteral("Адаптер не подтвердил сохранение");
const QString TForm1::kDiffers = QStringLiteral("Прочитано не то, что записано:");

void TForm1::ReadConfiguration() {
  BlockingSequence sequence(BlockingSequence::Cursor::Wait);
  m_journal->Read(ReadAndSay());
}

void TForm1::AdapterOpened(const std::string &name) { m_journal->Opened(name); }

ReadBack TForm1::ReadAndSay() {
  const ReadBack read = ::ReadConfiguration(*this, ProtocolId);
  if (!read.answered)
    Console::AppendLine(REDbg, kNoAnswer);
  return read;
}

QWidget *TForm1::ControlWidget(Control control) const {
  switch (control) {
  case Control::pSn: return pSn;
  case Control::pFw: return pFw;
  case Control::cbSpeedExt: return cbSpeedExt;
  case Control::cbSpeedQz: return cbSpeedQz;
  case Control::rgParity485: return rgParity485;
  case Control::rgParityQz: return rgParityQz;
  case Control::rgStop485: return rgStop485;
  case Control::rgStopQz: return rgStopQz;
  case Control::sePeriod: return sePeriod;
  case Control::rgExtInt: return rgExtInt;
  case Control::edAdr485: return edAdr485;
  case Control::edAdrQz: return edAdrQz;
  case Control::cbFixIB: return cbFixIB;
  case Control::edProtocol: return edProtocol;
  case Control::None: break;
  }
  return nullptr;
}

void TForm1::SetItemIndex(Control control, int index) {
  QWidget *widget = ControlWidget(control);
  if (auto *box = qobject_cast<QComboBox *>(widget))
    box->setCurrentIndex(index);
  else if (auto *group = qobject_cast<RadioGroup *>(widget))
    group->setItemIndex(index);
}

int TForm1::ItemIndex(Control control) const {
  QWidget *widget = ControlWidget(control);
  if (auto *box = qobject_cast<QComboBox *>(widget))
    return box->currentIndex();
  if (auto *group = qobject_cast<RadioGroup *>(widget))
    return group->itemIndex();
  return -1;
}

void TForm1::SetCaption(Control control, const std::u16string &caption) {
  if (auto *panel = qobject_cast<QLabel *>(ControlWidget(control)))
    panel->setText(toQString(caption));
}

void TForm1::SetText(Control control, const std::u16string &text) {
  if (auto *edit = qobject_cast<QLineEdit *>(ControlWidget(control)))
    edit->setText(toQString(text));
}

std::u16string TForm1::Text(Control control) const {
  if (auto *edit = qobject_cast<QLineEdit *>(ControlWidget(control)))
    return edit->text().toStdU16String();
  return {};
}

void TForm1::SetValue(Control control, int value) {
  if (auto *spin = qobject_cast<QSpinBox *>(ControlWidget(control)))
    spin->setValue(value); // brought into the spin edit's range
}

int TForm1::Value(Control control) const {
  auto *spin = qobject_cast<QSpinBox *>(ControlWidget(control));
  if (!spin)
    return 0;
  bool number = false;
  const int value = spin->cleanText().toInt(&number);
  return number ? std::clamp(value, spin->minimum(), spin->maximum()) : spin->minimum();
}

void TForm1::SetChecked(Control control, bool checked) {
  if (auto *box = qobject_cast<QCheckBox *>(ControlWidget(control)))
    box->setChecked(checked);
}

bool TForm1::Checked(Control control) const {
  auto *box = qobject_cast<QCheckBox *>(ControlWidget(control));
  return box && box->isChecked();
}

namespace {

// What went wrong with a Save that the adapter answered, in one console
// line; empty when it confirmed the save and every key read back as written.
QString SaveVerdict(const Written &written, const ReadBack &read) {
  QStringList faults;
  if (written.saved != 1u)
    faults << TForm1::kNotConfirmed;
  QStringList keys;
  for (const Difference &difference : Differences(written.settings, read.values))
    keys << QStringLiteral("%1 записано %2, %3")
                .arg(QString::fromLatin1(difference.parameter->key.data(), difference.parameter->key.size()))
                .arg(difference.written)
                .arg(difference.readBack ? QStringLiteral("прочитано %1").arg(*difference.readBack)
                                         : QStringLiteral("нет ответа"));
  if (!keys.isEmpty())
    faults << TForm1::kDiffers + QLatin1Char(' ') + keys.join(QStringLiteral("; "));
  return faults.join(QStringLiteral(". "));
}

} // namespace

// Save: every setting to the adapter, the save command, and a read-back so
// that the window shows what the adapter now holds. "Ready" only when the
// adapter confirmed the save and gave back every value as it was written;
// otherwise the last line says what went wrong.
void TForm1::Button1Click() {
  if (DeviceHandle == 0)
    return;
  BlockingSequence sequence(BlockingSequence::Cursor::Wait);
  m_journal->Saving();
  Console::AppendLine(REDbg, QStringLiteral("Запись"));
  Written written;
  try {
    WriteConfiguration(*this, ProtocolId, written);
  } catch (const ConversionError &) {
    m_journal->Stopped(written); // then the error box
    throw;
  }
  Console::AppendLine(REDbg, QStringLiteral("Чтение"));
  const ReadBack read = ReadAndSay(); // no answer: said by the read
  if (read.answered) {
    const QString verdict = SaveVerdict(written, read);
    Console::AppendLine(REDbg, verdict.isEmpty() ? QStringLiteral("Ready") : verdict);
  }
  m_journal->Saved(written, read); // a line of the journal's comes after the verdict
}

// Opens the protocol menu at the mouse cursor, wherever the button is, also
// when the button was pressed from the keyboard.
void TForm1::BitBtn2Click() { PopupMenu1->popup(QCursor::pos()); }

// Applies the picked protocol's preset to the window. Nothing is sent: the
// adapter learns of the pick at the next Save.
void TForm1::ProtocolSelectClick(QAction *item) {
  const unsigned id = item->data().toUInt();
  ProtocolId = static_cast<std::uint8_t>(id);
  const ProtocolRow *row = FindProtocol(id);
  if (!row || !row->onPick)
    return;
  setEnabledStates(*this, *row->onPick);
  // The window's half of the preset: the keys its controls show. The pick
  // names its protocol below, by the menu's caption, not as a read would.
  for (const Setting &setting : PickSettings(*row))
    if (setting.parameter->shownIn != Control::None && setting.parameter->encoding != Encoding::Protocol)
      ShowValue(*this, *setting.parameter, setting.value, ProtocolId);
  // Group 1 enables cbFixIB again: otherwise a single pick from group 2 or 3
  // would lock the iButton setting until the program ends.
  cbFixIB->setEnabled(row->fixIB.value_or(true));
  ShowProtocolName(QString::fromUtf8(row->caption));
}

// A name longer than the box shows from its start.
void TForm1::ShowProtocolName(const QString &name) {
  edProtocol->setText(name);
  edProtocol->setCursorPosition(0);
}

// A read applies no preset: the settings themselves came from the adapter's
// earlier answers. Only the name, ProtocolId and the enabled states follow.
void TForm1::ApplyReportedProtocol(std::uint32_t reported, std::uint8_t &protocolId) {
  const ProtocolRow *row = FindProtocol(reported);
  if (!row || !row->readName || !row->onRead)
    return;
  ShowProtocolName(QString::fromUtf8(row->readName));
  protocolId = static_cast<std::uint8_t>(reported);
  setEnabledStates(*this, *row->onRead);
}

void TForm1::ApplyReportedProtocol(std::uint32_t reported) { ApplyReportedProtocol(reported, ProtocolId); }

// The service console: Enter sends the first line as it stands, whichever
// line the caret is on, and shows the adapter's raw answer as a new line.
void TForm1::REDbgKeyPress(char16_t &key) {
  if (key != kEnterKey || DeviceHandle == 0)
    return;
  const QString line = REDbg->document()->firstBlock().text();
  const std::string reply = Exchange(ToAdapterText(line.toStdU16String()));
  if (reply.empty())
    return;
  Console::AppendLine(REDbg, toQString(FromAdapterText(reply.substr(0, reply.find('\0')))));
}
