// The protocol menu, the preset a pick applies to the window, and what the
// window shows when the adapter reports its protocol.
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "Application.h"
#include "BoxWatcher.h"
#include "ProtocolCatalogue.h"
#include "RadioGroup.h"
#include "ZEMOConf.h"
#include "show_form.h"

namespace {

// A protocol item reached through the sub-menus, as the user reaches it.
QAction *menuItem(const TForm1 &form, const QString &name) {
  for (QAction *sub : form.PopupMenu1->actions())
    for (QAction *item : sub->menu()->actions())
      if (item->objectName() == name)
        return item;
  return nullptr;
}

// Enabled states of sePeriod, edAdr485 and edAdrQz, as "on off on".
QString enabledStates(const TForm1 &form) {
  const QWidget *controls[] = {form.sePeriod, form.edAdr485, form.edAdrQz};
  QStringList states;
  for (const QWidget *control : controls)
    states << (control->isEnabled() ? "on" : "off");
  return states.join(' ');
}

// A window whose governed controls hold values that no preset gives them, so
// that a control left alone is seen to keep its value.
void setStartValues(TForm1 &form) {
  form.cbSpeedExt->setCurrentIndex(5); // "115200"
  form.cbSpeedQz->setCurrentIndex(4);  // "57600"
  form.rgParity485->setItemIndex(1);   // "Even"
  form.rgStop485->setItemIndex(1);     // "2 stop"
  form.rgParityQz->setItemIndex(1);
  form.rgStopQz->setItemIndex(1);
  form.edAdrQz->setText("88");
  form.edAdr485->setText("77");
  form.sePeriod->setValue(300);
  form.sePeriod->setEnabled(false);
  form.edAdrQz->setEnabled(false);
  form.cbFixIB->setChecked(true);
  form.cbFixIB->setEnabled(false);
  form.edProtocol->setText("КМАЗС");
  ProtocolId = 46;
}

// The identifier as the process started, read before any case runs, so that
// the first case below holds in whatever order the cases run.
const int protocolIdAtStart = ProtocolId;

} // namespace

// What the window shows after one pick from the start values above.
struct Pick {
  QString item; // object name of the menu item
  QString caption;
  int id;
  QString enabled; // sePeriod, edAdr485, edAdrQz
  QString speedExt;
  int parity485;
  bool qzFormat; // "None" and "1 stop" on the QZ link; otherwise "Even" and "2 stop" stay
  int extInt;
  QString adrQz, adr485;
  int period;
  bool fixIBEnabled;
};
Q_DECLARE_METATYPE(Pick)

struct Report {
  quint32 number;
  QString name;
  int id;
  QString enabled;
};
Q_DECLARE_METATYPE(Report)

class ProtocolTest : public QObject {
  Q_OBJECT

private slots:
  void noProtocolUntilOneIsPickedOrReported() {
    QCOMPARE(protocolIdAtStart, 0);
    TForm1 form;
    QVERIFY(form.edProtocol->text().isEmpty());
  }

  void menuListsTheProtocolsByGroup() {
    TForm1 form;
    const QStringList expected = {
        "N1 Весовые терминалы", "N6 Тензо М 3", "XK3181 XK3118 54", "DigiDevice1 DigiDevice 57",
        "A12ESS1 A12 ESS 34", "RITENVES1 RITENVES 42", "N91 A9 37", "DINGE1 DIN GE 28",
        "CAS5010A1 CAS 5010A 8", "N41 ВСП-4 58", "NVT1 НВТ-1Н 27", "N92 НВТ-9 61", "DG4001 DG400 53",
        "XK3118K51 XK3118K5 62", "SMARTF11 SMART F1 33", "N9 МИ ВДА 19", "MIDDLE1 MIDDLE 18",
        "N2 Датчики давления в шинах", "N4 InCar TPM 29", "N5 Pressure Pro FlexIO 17",
        "PMS613New1 TPMS613 New 25", "EVAPRO1 EVA PRO 59",
        "N3 Разное", "GPS1 Внешний GPS 5", "N2061 КЕДР 55", "ATZTank1 ATZ Tank 50", "N7 Скиф 24",
        "BarCode1 Bar Code 2", "N11 СЭТ-1М 60", "N8 КМАЗС 46"};
    const QList<QObject *> members = {
        form.N1, form.N6, form.XK3181, form.DigiDevice1, form.A12ESS1, form.RITENVES1, form.N91,
        form.DINGE1, form.CAS5010A1, form.N41, form.NVT1, form.N92, form.DG4001, form.XK3118K51,
        form.SMARTF11, form.N9, form.MIDDLE1, form.N2, form.N4, form.N5, form.PMS613New1, form.EVAPRO1,
        form.N3, form.GPS1, form.N2061, form.ATZTank1, form.N7, form.BarCode1, form.N11, form.N8};

    QStringList shown;
    QList<QObject *> objects;
    for (QAction *sub : form.PopupMenu1->actions()) {
      QVERIFY(sub->menu());
      QVERIFY(!sub->data().isValid()); // a sub-menu carries no identifier
      shown << sub->menu()->objectName() + ' ' + sub->text();
      objects << sub->menu();
      for (QAction *item : sub->menu()->actions()) {
        QVERIFY(!item->menu());
        QVERIFY(!item->isCheckable());
        QVERIFY(item->shortcut().isEmpty());
        shown << QStringList{item->objectName(), item->text(), item->data().toString()}.join(' ');
        objects << item;
      }
    }
    QCOMPARE(shown, expected);
    QCOMPARE(objects, members);
  }

  void pickAppliesThePreset_data() {
    QTest::addColumn<Pick>("pick");
    // item caption id enabled speed parity485 qzFormat extInt adrQz adr485 period fixIBEnabled
    const Pick picks[] = {
        {"N6", "Тензо М", 3, "on on on", "9600", 0, true, 0, "234", "77", 300, true},
        {"XK3181", "XK3118", 54, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"DigiDevice1", "DigiDevice", 57, "on on on", "38400", 0, true, 0, "234", "77", 300, true},
        {"A12ESS1", "A12 ESS", 34, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"RITENVES1", "RITENVES", 42, "on on on", "9600", 0, true, 0, "234", "77", 300, true},
        {"N91", "A9", 37, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"DINGE1", "DIN GE", 28, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"CAS5010A1", "CAS 5010A", 8, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"N41", "ВСП-4", 58, "on on on", "9600", 0, true, 0, "234", "77", 300, true},
        {"NVT1", "НВТ-1Н", 27, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"N92", "НВТ-9", 61, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"DG4001", "DG400", 53, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"XK3118K51", "XK3118K5", 62, "off off on", "9600", 0, true, 1, "234", "77", 300, true},
        {"SMARTF11", "SMART F1", 33, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"N9", "МИ ВДА", 19, "on off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"MIDDLE1", "MIDDLE", 18, "off off on", "9600", 0, true, 0, "234", "77", 300, true},
        {"N4", "InCar TPM", 29, "on off off", "9600", 0, true, 0, "234", "77", 300, false},
        {"N5", "Pressure Pro FlexIO", 17, "on off off", "9600", 0, false, 0, "234", "77", 300, false},
        {"PMS613New1", "TPMS613 New", 25, "off off off", "9600", 0, false, 0, "234", "77", 300, false},
        {"EVAPRO1", "EVA PRO", 59, "on on off", "9600", 0, false, 1, "234", "77", 300, false},
        {"GPS1", "Внешний GPS", 5, "off off off", "9600", 0, false, 0, "254", "77", 300, false},
        {"N2061", "КЕДР", 55, "on off on", "9600", 0, true, 1, "1", "77", 300, false},
        {"ATZTank1", "ATZ Tank", 50, "on on on", "9600", 0, true, 0, "1", "10", 300, false},
        {"N7", "Скиф", 24, "off off off", "9600", 0, true, 1, "1", "10", 300, false},
        {"BarCode1", "Bar Code", 2, "off off off", "9600", 0, false, 0, "234", "77", 300, false},
        {"N11", "СЭТ-1М", 60, "on on on", "9600", 2, false, 1, "234", "77", 300, false},
        {"N8", "КМАЗС", 46, "on on on", "9600", 2, false, 1, "234", "1", 10, false},
    };
    for (const Pick &pick : picks)
      QTest::newRow(qPrintable(pick.item)) << pick;
  }

  // The window starts with cbFixIB disabled: group 1 enables it again (our
  // choice, so that the iButton setting cannot stay locked), groups 2 and 3
  // disable it.
  void pickAppliesThePreset() {
    QFETCH(Pick, pick);
    TForm1 form;
    setStartValues(form);
    QAction *item = menuItem(form, pick.item);
    QVERIFY(item);
    item->trigger();

    QCOMPARE(int(ProtocolId), pick.id);
    QCOMPARE(form.edProtocol->text(), pick.caption);
    QCOMPARE(enabledStates(form), pick.enabled);
    QCOMPARE(form.cbSpeedExt->currentText(), pick.speedExt);
    QCOMPARE(form.rgParity485->itemIndex(), pick.parity485);
    QCOMPARE(form.rgStop485->itemIndex(), 0);
    QCOMPARE(form.rgParityQz->itemIndex(), pick.qzFormat ? 0 : 1);
    QCOMPARE(form.rgStopQz->itemIndex(), pick.qzFormat ? 0 : 1);
    QCOMPARE(form.rgExtInt->itemIndex(), pick.extInt);
    QCOMPARE(form.edAdrQz->text(), pick.adrQz);
    QCOMPARE(form.edAdr485->text(), pick.adr485);
    QCOMPARE(form.sePeriod->value(), pick.period);
    QCOMPARE(form.cbFixIB->isEnabled(), pick.fixIBEnabled);
    QVERIFY(form.cbFixIB->isChecked());
    QCOMPARE(form.cbSpeedQz->currentText(), QStringLiteral("57600"));
  }

  // The edge case that motivates the choice above.
  void groupOnePickAfterGpsEnablesTheIButtonSettingAgain() {
    TForm1 form;
    menuItem(form, "GPS1")->trigger();
    QVERIFY(!form.cbFixIB->isEnabled());
    menuItem(form, "N6")->trigger();
    QVERIFY(form.cbFixIB->isEnabled());
    QVERIFY(!form.cbFixIB->isChecked());
  }

  void reportShowsTheReadSide_data() {
    QTest::addColumn<Report>("report");
    const Report unchanged{0, "КМАЗС", 46, "off on off"}; // the start values
    const Report reports[] = {
        {3, "Tenzo-M", 3, "on on on"},
        {29, "Incar TPM", 29, "on off off"},
        {36, "36", 36, "on off off"},
        {56, "56", 56, "on off on"},
        {58, "ВСП-4", 58, "off off on"},
        {60, "СЭТ-1М", 60, "on on on"}, // our choice: the read side knows 60 as well
        {0, unchanged.name, unchanged.id, unchanged.enabled},
        {63, unchanged.name, unchanged.id, unchanged.enabled},
        {259, unchanged.name, unchanged.id, unchanged.enabled}, // its low 8 bits are 3
    };
    for (const Report &report : reports)
      QTest::addRow("%u", report.number) << report;
  }

  void reportShowsTheReadSide() {
    QFETCH(Report, report);
    TForm1 form;
    setStartValues(form);
    form.ApplyReportedProtocol(report.number);

    QCOMPARE(form.edProtocol->text(), report.name);
    QCOMPARE(int(ProtocolId), report.id);
    QCOMPARE(enabledStates(form), report.enabled);
    // A read applies no preset and leaves cbFixIB as it was.
    QCOMPARE(form.cbSpeedExt->currentText(), QStringLiteral("115200"));
    QCOMPARE(form.edAdrQz->text(), QStringLiteral("88"));
    QVERIFY(!form.cbFixIB->isEnabled());
  }

  // "Pressure Pro FlexIO" is wider than the box: its start is what shows, after
  // a pick as after a read.
  void aLongNameShowsFromItsStart() {
    TForm1 form;
    for (int side = 0; side < 2; ++side) {
      form.edProtocol->clear();
      if (side == 0)
        menuItem(form, "N5")->trigger();
      else
        form.ApplyReportedProtocol(17);
      QCOMPARE(form.edProtocol->text(), QStringLiteral("Pressure Pro FlexIO"));
      form.edProtocol->grab(); // lays the text out as it is drawn
      QVERIFY(form.edProtocol->fontMetrics().horizontalAdvance(form.edProtocol->text()) >
              form.edProtocol->contentsRect().width());
      // The caret stands before the first character, and that is in view.
      const int caret = form.edProtocol->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
      const int left = form.edProtocol->contentsRect().left();
      QVERIFY2(caret >= left && caret <= left + 6, qPrintable(QString::number(caret)));
    }
  }

  void buttonOpensTheMenuAtTheCursorNotAtTheButton() {
    BoxWatcher boxes; // showing the window may announce a missing transport library
    TForm1 form;
    QVERIFY(ShowAndWait(form));

    const QPoint button = form.BitBtn2->mapToGlobal(QPoint(0, 0));
    const QPoint cursor = button + QPoint(150, 120);
    QVERIFY(!form.BitBtn2->rect().contains(form.BitBtn2->mapFromGlobal(cursor)));
    QCursor::setPos(cursor);
    QCOMPARE(QCursor::pos(), cursor);

    form.BitBtn2->setFocus();
    QTest::keyClick(form.BitBtn2, Qt::Key_Space);
    QTRY_VERIFY(form.PopupMenu1->isVisible());
    QCOMPARE(form.PopupMenu1->pos(), cursor);
    form.PopupMenu1->close();
    QVERIFY(!form.PopupMenu1->isVisible());
  }
};

int main(int argc, char **argv) {
  TApplication application(argc, argv);
  ProtocolTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "protocol_test.moc"
