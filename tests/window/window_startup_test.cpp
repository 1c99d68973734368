// The window as a user first sees it, with neither transport library nor
// adapter, and the application object's handling of escaping exceptions.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <stdexcept>

#include "Application.h"
#include "BoxWatcher.h"
#include "RadioGroup.h"
#include "ZEMOConf.h"
#include "show_form.h"

class WindowStartupTest : public QObject {
  Q_OBJECT

private slots:
  void opensWithEveryControlAtItsStartValue() {
    // Declared before the form, so it exists before the form can open a box and goes only after
    // the form has gone.
    BoxWatcher boxes; // the missing transport library is announced once
    TForm1 form;
    QVERIFY(ShowAndWait(form));

    QCOMPARE(form.windowTitle(), QStringLiteral("ZEMO Conf"));
    QCOMPARE(form.size(), QSize(575, 442));

    struct Expected {
      QWidget *control;
      QString text;    // caption, edit text or value shown
      bool enabled;
    };
    const Expected table[] = {
        {form.pSn, "0", true},
        {form.pFw, "0", true},
        {form.edAdr485, "0", true},
        {form.edAdrQz, "0", true},
        {form.cbSpeedExt, "cbSpeedExt", true},
        {form.cbSpeedQz, "cbSpeedQz", true},
        {form.sePeriod, "1", true},
        {form.edProtocol, "", false},
        {form.cbFixIB, "Фиксировать вес по iButton", true},
        {form.Button1, "Сохранить", true},
        {form.BitBtn2, "", true},
        {form.REDbg, "", true},
        {form.GroupBox3, "Внешний интерфейс", true},
        {form.GroupBox1, "Интерфейс к QZ", true},
    };
    // The first qobject_cast that fits the control's type decides how its text is read. A type
    // that no branch handles leaves `shown` empty and fails any row that expects text. A failed
    // check ends the whole slot, so later rows are then not looked at.
    for (const Expected &row : table) {
      const QString name = row.control->objectName();
      QString shown;
      if (auto *label = qobject_cast<QLabel *>(row.control)) shown = label->text();
      else if (auto *edit = qobject_cast<QLineEdit *>(row.control)) shown = edit->text();
      else if (auto *combo = qobject_cast<QComboBox *>(row.control)) {
        shown = combo->currentText();
        // With no item selected, only an editable combo box can still show text. So "cbSpeedExt"
        // is the content of its edit field and not one of the six items.
        QVERIFY2(combo->currentIndex() == -1 && combo->isEditable(), qPrintable(name));
        QCOMPARE(combo->count(), 6);
        QCOMPARE(combo->itemText(5), QStringLiteral("115200"));
      } else if (auto *spin = qobject_cast<QSpinBox *>(row.control)) {
        // QSpinBox::text() includes any prefix and suffix, so the expected "1" also rules those
        // out.
        shown = spin->text();
        QCOMPARE(spin->minimum(), 1);
        QCOMPARE(spin->maximum(), 600);
      } else if (auto *check = qobject_cast<QCheckBox *>(row.control)) {
        shown = check->text();
        QVERIFY2(!check->isChecked(), qPrintable(name));
      } else if (auto *button = qobject_cast<QPushButton *>(row.control)) shown = button->text();
      else if (auto *console = qobject_cast<QTextEdit *>(row.control)) shown = console->toPlainText();
      else if (auto *group = qobject_cast<QGroupBox *>(row.control)) shown = group->title();
      QVERIFY2(shown == row.text, qPrintable(name + ": " + shown));
      QVERIFY2(row.control->isEnabled() == row.enabled, qPrintable(name));
    }

    // No radio group has an item selected.
    for (RadioGroup *group : {form.rgStop485, form.rgParity485, form.rgExtInt, form.rgParityQz, form.rgStopQz})
      QVERIFY2(group->itemIndex() == -1, qPrintable(group->objectName()));
    QCOMPARE(form.rgParity485->items().size(), 3);
    QCOMPARE(form.rgExtInt->items().at(1)->text(), QStringLiteral("RS485"));

    // The table expects an empty caption on this button, so the icon is all it has to show.
    QVERIFY(!form.BitBtn2->icon().isNull());
    QCOMPARE(form.BitBtn2->iconSize(), QSize(23, 24));
    QVERIFY(!form.PopupMenu1->isVisible());
    QVERIFY(!form.AdapterOpen);
    QVERIFY(!form.ConfigLoaded);
  }

  // Both pictures are drawn, at their size, from the program's own data:
  // not one of Qt's image-format plugins is loaded for them.
  void picturesDrawnWithoutImagePlugins() {
    BoxWatcher boxes; // answers the box of the missing transport library
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(QApplication::windowIcon().pixmap(32, 32).size(), QSize(32, 32));
    QCOMPARE(form.BitBtn2->icon().pixmap(23, 24).size(), QSize(23, 24));
    QVERIFY(!form.grab().isNull()); // the button paints its picture
#ifdef __linux__
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(!mapped.contains("/imageformats/"), "an image-format plugin was loaded");
#endif
  }

  void radioGroupSelectsAndClearsByIndex() {
    TForm1 form;
    form.rgParity485->setItemIndex(2);
    QCOMPARE(form.rgParity485->itemIndex(), 2);
    form.rgParity485->setItemIndex(0);
    QCOMPARE(form.rgParity485->itemIndex(), 0);
    // Qt does not let the checked button of an exclusive group be unchecked directly, so clearing
    // is a separate case from moving between items. The clicks below check that exclusivity still
    // holds afterwards.
    form.rgParity485->setItemIndex(-1);
    QCOMPARE(form.rgParity485->itemIndex(), -1);
    form.rgParity485->items().at(1)->click(); // still exclusive for the user
    form.rgParity485->items().at(2)->click();
    QCOMPARE(form.rgParity485->itemIndex(), 2);
  }

  void exceptionInHandlerShowsOneBoxAndTheLoopGoesOn() {
    BoxWatcher boxes;
    TForm1 form;
    // Created before the form is shown, because a child added to a visible parent stays hidden
    // until shown itself. It is destroyed before the form and leaves its child list, so the form
    // never deletes this stack object.
    QPushButton thrower(&form);
    int clicks = 0;
    // Connected as the form connects its own handlers.
    connect(&thrower, &QPushButton::clicked, &form, TApplication::Guard([&clicks] {
      ++clicks;
      throw std::invalid_argument("'abc' is not a valid integer value");
    }));
    QVERIFY(ShowAndWait(form));
    // Counted after the form is up, so boxes from startup do not enter the comparison below.
    const auto before = boxes.boxes().size();

    // The zero timer fires only once exec() runs, so the exception is thrown inside the event
    // loop.
    QTimer::singleShot(0, &thrower, [&] { QTest::mouseClick(&thrower, Qt::LeftButton); });
    // The loop must go on after the box: a later event still arrives and ends it.
    QTimer::singleShot(200, qApp, [] { QApplication::exit(7); });
    // The code 7 shows that the timer ended the loop, since an ordinary quit returns 0.
    QCOMPARE(QApplication::exec(), 7);

    QCOMPARE(clicks, 1);
    QCOMPARE(boxes.boxes().size(), before + 1);
    const auto &box = boxes.boxes().back();
    // The thrown text has no full stop; the box adds one.
    QCOMPARE(box.text, QStringLiteral("'abc' is not a valid integer value."));
    QCOMPARE(box.caption, QStringLiteral("ZEMO"));
    QCOMPARE(box.icon, QMessageBox::Critical);
  }

  void showExceptionKeepsAnExistingFullStopAndAnEmptyMessage() {
    BoxWatcher boxes;
    TApplication::ShowException(QStringLiteral("Done."));
    TApplication::ShowException(QString());
    // Checked before the indexing below, which needs two entries.
    QCOMPARE(boxes.boxes().size(), size_t(2));
    QCOMPARE(boxes.boxes()[0].text, QStringLiteral("Done."));
    QCOMPARE(boxes.boxes()[1].text, QString());
  }
};

int main(int argc, char **argv) {
  TApplication application(argc, argv);
  WindowStartupTest test;
  // qExec returns the number of failed tests, so the process exits with 0 only when all pass.
  return QTest::qExec(&test, argc, argv);
}

#include "window_startup_test.moc"
