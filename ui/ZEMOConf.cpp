#include "ZEMOConf.h"

#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QShowEvent>

#include "ui_ZEMOConf.h"

#ifdef _WIN32
#include <windows.h>
#endif

TForm1 *Form1 = nullptr;

TForm1::TForm1(QWidget *owner) : QWidget(owner), ui(new Ui::TForm1) {
  ui->setupUi(this);
  REDbg = ui->REDbg;
  GroupBox1 = ui->GroupBox1;
  GroupBox3 = ui->GroupBox3;
  cbSpeedExt = ui->cbSpeedExt;
  cbSpeedQz = ui->cbSpeedQz;
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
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
}

TForm1::~TForm1() { delete ui; }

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

void TForm1::FormShow() {}

void TForm1::WMDeviceChange() {}

void TForm1::Button1Click() {}

void TForm1::BitBtn2Click() {}

void TForm1::ProtocolSelectClick(QAction *) {}

void TForm1::REDbgKeyPress(char16_t &) {}
