// What the user does while a sequence of exchanges holds the window (the
// start-up read, the read of an adapter plugged in, a Save, a console
// exchange) is dropped when the sequence ends, never carried out; what the
// user does after it works. The real window (offscreen), libQZUSB.so and
// zemo-sim. The input is posted from inside the sequence's first transport
// read, and so waits, as the window system keeps it, until the loop runs.
// Each row runs in a process of its own: the binding and the open adapter
// last as long as the process.
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QWindow>
#include <functional>
#include <utility>

#include "Application.h"
#include "Transport.h"
#include "ZEMOConf.h"
#include "private_devices.h"
#include "show_form.h"
#include "sim_window_test.h"

namespace {

TransportEntryPoints library;
std::function<void()> duringNextRead;

int32_t QZUSB_CALL ReadAfterTheHook(uint32_t handle, void *buffer, uint32_t max, uint32_t *received) {
  if (duringNextRead)
    std::exchange(duringNextRead, nullptr)();
  return library.WQ_ReadNotTimeOut(handle, buffer, max, received);
}

// A click on "Сохранить" through the window, and Enter on the console, whose
// first line holds a command: each would send something if carried out.
void PostClickAndEnter(TForm1 &form) {
  const QPointF at = form.Button1->geometry().center();
  for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
    QCoreApplication::postEvent(form.windowHandle(),
                                new QMouseEvent(type, at, form.mapToGlobal(at), Qt::LeftButton,
                                                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                Qt::NoModifier));
  for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
    QCoreApplication::postEvent(form.REDbg, new QKeyEvent(type, Qt::Key_Return, Qt::NoModifier, "\r"));
}

} // namespace

class HeldInputTest : public SimWindowTest {
  Q_OBJECT

  // Enter at the end of the console's first line, which it sends and keeps.
  static void pressEnterOnTheCommand(TForm1 &form) {
    QTextCursor caret(form.REDbg->document()->firstBlock());
    caret.movePosition(QTextCursor::EndOfBlock);
    form.REDbg->setTextCursor(caret);
    QTest::keyClick(form.REDbg, Qt::Key_Return);
  }

private slots:
  void initTestCase() {
    QVERIFY(UsePrivateDeviceDirectory(m_dir));
    TransportLibrary = BindTransportLibrary();
    QVERIFY(TransportLibrary);
    library = Transport;
    Transport.WQ_ReadNotTimeOut = ReadAfterTheHook;
  }

  void inputDuringASequenceIsDropped_data() {
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<int>("sent"); // commands, by the sequence itself
    QTest::newRow("start-up read") << "start-up read" << 19;
    QTest::newRow("read on plugging in") << "read on plugging in" << 19;
    QTest::newRow("save") << "save" << 38;
    QTest::newRow("console") << "console" << 1;
  }

  void inputDuringASequenceIsDropped() {
    QFETCH(QString, sequence);
    QFETCH(int, sent);
    // Plugged in before the window exists, but for the row that plugs it in.
    std::unique_ptr<zemo::sim::SimProcess> sim;
    if (sequence != "read on plugging in")
      sim = startSim();
    TForm1 form;
    form.REDbg->setPlainText("SNUMBER=?;");
    const auto postInput = [&form] { PostClickAndEnter(form); };
    if (sequence == "start-up read")
      duringNextRead = postInput;
    QVERIFY(ShowAndWait(form));
    if (sequence == "read on plugging in") {
      QCOMPARE(DeviceHandle, 0u);
      duringNextRead = postInput;
      sim = startSim();
      QTRY_COMPARE_WITH_TIMEOUT(form.pSn->text(), QStringLiteral("2140117"), 10000);
    } else if (sequence != "start-up read") {
      QCOMPARE(takeCommands(), kQueries);
      duringNextRead = postInput;
      if (sequence == "save")
        QTest::mouseClick(form.Button1, Qt::LeftButton);
      else
        pressEnterOnTheCommand(form);
    }
    QVERIFY(!duringNextRead); // the input was given during the sequence
    QCoreApplication::processEvents(); // the loop runs again
    QCOMPARE(takeCommands().size(), sent);

    // Afterwards a click saves, and Enter sends, as ever.
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(takeCommands().size(), 38);
    QCOMPARE(form.REDbg->document()->lastBlock().previous().text(), QStringLiteral("Ready"));
    pressEnterOnTheCommand(form);
    QCOMPARE(takeCommands(), QStringList{"SNUMBER=?;"});
  }
};

int main(int argc, char **argv) {
  TApplication application(argc, argv);
  HeldInputTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "held_input_test.moc"
