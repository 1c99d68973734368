#include "ZEMOConf.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "AdapterText.h"
#include "BlockingSequence.h"
#include "Console.h"
#include "ErrorDisplay.h"
#include "Exchange.h"
#include "Pictures.h"
#include "ProtocolCatalogue.h"
#include "ProtocolMenu.h"
#include "Transport.h"
#include "WindowJournal.h"
#include "WindowKeys.h"
#include "ui_ZEMOConf.h"

#ifdef _WIN32
#include <windows.h>
// <windows.h> maps MessageBox to MessageBoxW, which would rename our call of
// ErrorDisplay::MessageBox into a member that does not exist.
#undef MessageBox
#else
#include "DeviceWatch.h"
#endif

TForm1 *Form1 = nullptr;

namespace {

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
  BuildProtocolMenu(*this);
  BitBtn2 = ui->BitBtn2;
  BitBtn2->setIcon(Pictures::MenuButton());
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

  connect(Button1, &QPushButton::clicked, this, ErrorDisplay::Guard([this] { Button1Click(); }));
  connect(BitBtn2, &QPushButton::clicked, this, ErrorDisplay::Guard([this] { BitBtn2Click(); }));
  new ConsoleKeys(REDbg, [this](char16_t &key) { REDbgKeyPress(key); });
  new ButtonEnterKeys(this, {Button1, BitBtn2});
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
    connect(notifier, &QSocketNotifier::activated, this, ErrorDisplay::Guard([this, descriptor] {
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
  ErrorDisplay::Guarded([this] { FormShow(); });
  emit ShowHandled();
}

bool TForm1::nativeEvent(const QByteArray &eventType, void *message, qintptr *result) {
#ifdef _WIN32
  bool handled = false;
  ErrorDisplay::Guarded([&] { handled = Dispatch(static_cast<MSG *>(message)->message); });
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
    ErrorDisplay::MessageBox(QStringLiteral("Драйвер устройств WQ не установлен."),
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
  const ReadBack read = ::ReadConfiguration(m_controls, ProtocolId);
  if (!read.answered)
    Console::AppendLine(REDbg, kNoAnswer);
  return read;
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
  // Written ahead: the Save's record goes to the journal's thread before the
  // first set command.
  const Planned planned = PlanConfiguration(m_controls, ProtocolId);
  m_journal->Saving(planned.settings);
  Console::AppendLine(REDbg, QStringLiteral("Запись"));
  Written written;
  try {
    WriteConfiguration(planned, written);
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
      ShowValue(m_controls, *setting.parameter, setting.value, ProtocolId);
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
  if (key != ConsoleKeys::kEnterKey || DeviceHandle == 0)
    return;
  const QString line = REDbg->document()->firstBlock().text();
  const std::string reply = Exchange(ToAdapterText(line.toStdU16String()));
  if (reply.empty())
    return;
  Console::AppendLine(REDbg, toQString(FromAdapterText(reply.substr(0, reply.find('\0')))));
}
