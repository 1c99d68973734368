#include "ZEMOConf.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QShowEvent>
#include <QSocketNotifier>

#include "Application.h"
#include "Console.h"
#include "ProtocolCatalogue.h"
#include "Transport.h"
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

// The protocol menu: three sub-menus holding the catalogue's groups 1 to 3,
// and the protocol items from top to bottom.
struct SubMenu {
  QMenu *TForm1::*member;
  const char *name;
  const char *caption;
};
constexpr SubMenu kSubMenus[] = {
    {&TForm1::N1, "N1", "Весовые терминалы"},
    {&TForm1::N2, "N2", "Датчики давления в шинах"},
    {&TForm1::N3, "N3", "Разное"},
};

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
    QMenu *menu = form.PopupMenu1->addMenu(QString::fromUtf8(sub.caption));
    menu->setObjectName(QString::fromLatin1(sub.name));
    form.*sub.member = menu;
    for (const MenuItem &item : kMenuItems) {
      const ProtocolRow *row = FindProtocol(item.id);
      if (row->group != static_cast<int>(i + 1))
        continue;
      QAction *action = menu->addAction(QString::fromUtf8(row->caption));
      action->setObjectName(QString::fromLatin1(item.name));
      action->setData(int{item.id});
      QObject::connect(action, &QAction::triggered, &form,
                       [&form, action] { form.ProtocolSelectClick(action); });
      form.*item.member = action;
    }
  }
}

void setEnabledStates(TForm1 &form, const Enabled &states) {
  form.sePeriod->setEnabled(states.period);
  form.edAdr485->setEnabled(states.adr485);
  form.edAdrQz->setEnabled(states.adrQz);
}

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

  // Until a value is read into them, the speed boxes show their own names
  // with no item selected.
  for (QComboBox *box : {cbSpeedExt, cbSpeedQz}) {
    box->setCurrentIndex(-1);
    box->setEditText(box->objectName());
  }

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
  WatchDevices();
}

TForm1::~TForm1() { delete ui; }

void TForm1::WatchDevices() {
#ifndef _WIN32
  m_deviceWatch = std::make_unique<DeviceWatch>();
  for (int descriptor : m_deviceWatch->Descriptors()) {
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, descriptor] {
      // Each change is one device-change message, as Windows would send it.
      for (int changes = m_deviceWatch->TakeChanges(descriptor); changes > 0; --changes)
        Dispatch(kDeviceChangeMessage);
    });
  }
#endif
}

void TForm1::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // A window restored by the window system is not shown anew.
  if (!event->spontaneous())
    FormShow();
}

bool TForm1::nativeEvent(const QByteArray &eventType, void *message, qintptr *result) {
#ifdef _WIN32
  if (Dispatch(static_cast<MSG *>(message)->message)) {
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

void TForm1::AppendConsoleLine(const std::string &line) {
  Console::AppendLine(REDbg, QString::fromLocal8Bit(line));
}

void TForm1::ReadConfiguration() {}

void TForm1::Button1Click() {}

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
  if (row->speedExt)
    cbSpeedExt->setCurrentIndex(*row->speedExt);
  if (row->parity485)
    rgParity485->setItemIndex(*row->parity485);
  rgStop485->setItemIndex(0);
  if (row->qzFormat) {
    rgParityQz->setItemIndex(row->qzFormat->parity);
    rgStopQz->setItemIndex(row->qzFormat->stop);
  }
  if (row->extInt)
    rgExtInt->setItemIndex(*row->extInt);
  if (row->adrQz)
    edAdrQz->setText(QString::number(*row->adrQz));
  // A row with a poll period sets its RS-485 address after the period, below.
  if (row->adr485 && !row->period)
    edAdr485->setText(QString::number(*row->adr485));
  // Group 1 enables cbFixIB again: otherwise a single pick from group 2 or 3
  // would lock the iButton setting until the program ends.
  cbFixIB->setEnabled(row->fixIB.value_or(true));
  if (row->period) {
    sePeriod->setValue(*row->period);
    if (row->adr485)
      edAdr485->setText(QString::number(*row->adr485));
  }
  edProtocol->setText(QString::fromUtf8(row->caption));
}

// A read applies no preset: the settings themselves came from the adapter's
// earlier answers. Only the name, ProtocolId and the enabled states follow.
void TForm1::ApplyReportedProtocol(std::uint32_t reported) {
  const ProtocolRow *row = FindProtocol(reported);
  if (!row || !row->readName || !row->onRead)
    return;
  edProtocol->setText(QString::fromUtf8(row->readName));
  ProtocolId = static_cast<std::uint8_t>(reported);
  setEnabledStates(*this, *row->onRead);
}

void TForm1::REDbgKeyPress(char16_t &) {}
