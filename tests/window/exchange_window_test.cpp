// Reading, saving and the service console with the real window (offscreen),
// the real libQZUSB.so and zemo-sim on a real pseudo-terminal. What reached
// the adapter is judged by the simulator's command log.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Application.h"
#include "BoxWatcher.h"
#include "ProtocolCatalogue.h"
#include "RadioGroup.h"
#include "Transport.h"
#include "WindowJournal.h"
#include "ZEMOConf.h"
#include "journal_records.h"
#include "private_devices.h"
#include "serial_server.h"
#include "show_form.h"
#include "sim_window_test.h"

namespace {

// Bytes the window hands to WQ_Write, and a reply to put in place of the
// adapter's next one.
std::vector<std::string> written;
std::string substituteReply;
TransportEntryPoints library;

int32_t QZUSB_CALL RecordingWrite(uint32_t handle, const void *data, uint32_t length, uint32_t *count) {
  written.emplace_back(static_cast<const char *>(data), length);
  return library.WQ_Write(handle, data, length, count);
}

int32_t QZUSB_CALL SubstitutingRead(uint32_t handle, void *buffer, uint32_t max, uint32_t *received) {
  const int32_t result = library.WQ_ReadNotTimeOut(handle, buffer, max, received);
  if (!substituteReply.empty()) {
    std::memcpy(buffer, substituteReply.data(), substituteReply.size());
    *received = static_cast<uint32_t>(substituteReply.size());
    substituteReply.clear();
  }
  return result;
}

void WatchTransport() {
  library = Transport;
  Transport.WQ_Write = RecordingWrite;
  Transport.WQ_ReadNotTimeOut = SubstitutingRead;
}

} // namespace

class ExchangeWindowTest : public SimWindowTest {
  Q_OBJECT

  // Every control the configuration reaches, as text.
  static QStringList controlStates(const TForm1 &form) {
    QStringList states{form.pSn->text(), form.pFw->text(), form.cbSpeedExt->currentText(),
                       form.cbSpeedQz->currentText(), form.sePeriod->text(), form.edAdr485->text(),
                       form.edAdrQz->text(), form.edProtocol->text(), form.cbFixIB->isChecked() ? "fixIB" : "-"};
    for (const RadioGroup *group : {form.rgParity485, form.rgParityQz, form.rgStop485, form.rgStopQz, form.rgExtInt})
      states << QString::number(group->itemIndex());
    return states;
  }

  static QStringList setCommands(const QStringList &values) {
    QStringList commands;
    for (const QString &value : values)
      commands << value + ";";
    return commands;
  }

  static void expectConfigured(const TForm1 &form) {
    QCOMPARE(form.pSn->text(), QStringLiteral("4000000000"));
    QCOMPARE(form.pFw->text(), QStringLiteral("Вер 2.1")); // the answer's ";" is not part of it
    QCOMPARE(form.cbSpeedExt->currentText(), QStringLiteral("19200"));
    QCOMPARE(form.cbSpeedQz->currentText(), QStringLiteral("115200"));
    QCOMPARE(form.rgParity485->itemIndex(), 2);
    QCOMPARE(form.rgParityQz->itemIndex(), 1);
    QCOMPARE(form.rgStop485->itemIndex(), 1);
    QCOMPARE(form.rgStopQz->itemIndex(), 0);
    QCOMPARE(form.sePeriod->value(), 5);
    QCOMPARE(form.rgExtInt->itemIndex(), 0);
    QCOMPARE(form.edAdr485->text(), QStringLiteral("12"));
    QCOMPARE(form.edAdrQz->text(), QStringLiteral("234"));
    QVERIFY(form.cbFixIB->isChecked());
    QCOMPARE(form.edProtocol->text(), QStringLiteral("CAS 5010A"));
    QCOMPARE(int(ProtocolId), 8);
    QCOMPARE(form.sePeriod->isEnabled(), false);
    QCOMPARE(form.edAdr485->isEnabled(), false);
    QCOMPARE(form.edAdrQz->isEnabled(), true);
  }

private slots:
  void initTestCase() { QVERIFY(UsePrivateDeviceDirectory(m_dir)); }

  void startUpReadsTheWholeConfiguration() {
    const auto sim = startSim(kConfigured);
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(takeCommands(), kQueries);
    expectConfigured(form);
  }

  // An adapter behind Debian's ser2net (RFC 2217 on 127.0.0.1), the only
  // one listed: read at start-up and saved as a local one is.
  void aNetworkAdapterIsReadAtStartUpAndSaved() {
    const auto sim = startSim(kConfigured);
    const std::string device = QFileInfo(QString::fromStdString(sim->links()[0])).canonicalFilePath().toStdString();
    const zemo::sim::SerialServer server(m_dir.path().toStdString(), {{"telnet(rfc2217)", device}});
    QVERIFY2(server.ready(), server.output().c_str());
    QVERIFY(QFile::remove(QString::fromStdString(sim->links()[0])));
    QFile list(m_dir.filePath("network-adapters"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write(("depot rfc2217://127.0.0.1:" + std::to_string(server.port(0)) + "\n").c_str());
    list.close();
    qputenv("QZUSB_NETWORK_ADAPTERS", list.fileName().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", m_dir.path().toLocal8Bit());

    TForm1 form;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(takeCommands(), kQueries);
    expectConfigured(form);
    form.edAdrQz->setText("77");
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(consoleLines(form), (QStringList{"", "Запись", "Чтение", "Ready"}));
    const QStringList saved = takeCommands();
    QVERIFY(saved.contains("ADRRS485QZ=77;"));
    QVERIFY(saved.contains("SAVECFG=1;"));
    QCOMPARE(form.edAdrQz->text(), QStringLiteral("77"));
  }

  // And recorded in the journal as the start-up read is, under its name.
  void anAdapterPluggedInLaterIsReadTheSameWay() {
    const QString journal = UseJournalIn(m_dir);
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(DeviceHandle, 0u);
    const auto sim = startSim(kConfigured);
    QTRY_COMPARE_WITH_TIMEOUT(form.pSn->text(), QStringLiteral("4000000000"), 10000);
    QCOMPARE(takeCommands(), kQueries);
    expectConfigured(form);
    QVERIFY(form.Journal().WaitIdle(std::chrono::seconds(30)));
    const std::vector<zemo::journal::Record> records = JournalRecords(journal);
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(records[0].kind, zemo::journal::Kind::Read);
    QCOMPARE(records[0].adapter, std::string("zemo-sim-1"));
    QCOMPARE(records[0].serial, std::optional<std::uint32_t>(4000000000u));
  }

  void aSilentAdapterLeavesTheStartStateAndEmptiesTheFirmwarePanel() {
    const auto sim = startSim({"--silent"});
    TForm1 form;
    form.pFw->setText("old");
    QStringList expected = controlStates(form);
    expected[1] = QString(); // the firmware panel
    QVERIFY(ShowAndWait(form));
    QCOMPARE(takeCommands(), kQueries);
    QCOMPARE(controlStates(form), expected);
    QCOMPARE(consoleLines(form), (QStringList{"", TForm1::kNoAnswer}));
  }

  void aSaveWritesEverySettingSavesAndReadsBack() {
    auto sim = startSim(kConfigured);
    {
      TForm1 form;
      QVERIFY(ShowAndWait(form));
      takeCommands();
      // The technician picks a protocol and changes the QZ address.
      for (QAction *sub : form.PopupMenu1->actions())
        for (QAction *item : sub->menu()->actions())
          if (item->objectName() == "N6") // "Тензо М"
            item->trigger();
      form.edAdrQz->setText("77");
      QTest::mouseClick(form.Button1, Qt::LeftButton);

      const QStringList sent = setCommands(
          {"SPEEDRS485=9600", "SPEEDRS485QZ=115200", "SPEEDRS232=9600", "PARITYRS485=0", "PARITYRS232=0",
           "PARITYRS485QZ=0", "STOPRS485=0", "STOPRS232=0", "STOPRS485QZ=0", "POLLPERIODRS485=5000",
           "POLLPERIODRS232=5000", "ACTIVEPORT=0", "ADRRS485=12", "ADRRS232=12", "ADRRS485QZ=77",
           "PROTOCOL485=3", "PROTOCOL232=3", "FIXWEIGHTIB=1", "SAVECFG=1"});
      QCOMPARE(takeCommands(), sent + kQueries);
      QCOMPARE(consoleLines(form), (QStringList{"", "Запись", "Чтение", "Ready"}));
      QCOMPARE(form.edProtocol->text(), QStringLiteral("Tenzo-M")); // the read-side name
      QCOMPARE(form.edAdrQz->text(), QStringLiteral("77"));
    }
    // The adapter keeps what was saved: restarted, it is read with it.
    sim.reset();
    sim = startSim({"--serial", "4000000000"});
    TForm1 again;
    QVERIFY(ShowAndWait(again));
    QCOMPARE(again.edAdrQz->text(), QStringLiteral("77"));
    QCOMPARE(again.cbSpeedExt->currentText(), QStringLiteral("9600"));
    QCOMPARE(again.edProtocol->text(), QStringLiteral("Tenzo-M"));
  }

  void anAddressThatIsNoNumberStopsTheSaveWithABox() {
    const QString journal = UseJournalIn(m_dir);
    const auto sim = startSim(kConfigured);
    BoxWatcher boxes;
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    takeCommands();
    form.edAdr485->setText("abc");
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    QCOMPARE(boxes.boxes().size(), size_t(1));
    QCOMPARE(boxes.boxes()[0].text, QStringLiteral("'abc' is not a valid integer value."));
    QCOMPARE(boxes.boxes()[0].caption, QStringLiteral("ZEMO"));
    const QStringList commands = takeCommands();
    QCOMPARE(commands.size(), 12);
    QCOMPARE(commands.last(), QStringLiteral("ACTIVEPORT=0;"));
    QVERIFY(!QFile::exists(statePath())); // nothing saved
    QCOMPARE(consoleLines(form), (QStringList{"", "Запись"}));
    QVERIFY(!QApplication::overrideCursor()); // the wait cursor is gone with the box
    // The program goes on: the next Save with a number goes through.
    form.edAdr485->setText("5");
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(takeCommands().size(), 38);
    QCOMPARE(consoleLines(form), (QStringList{"", "Запись", "Запись", "Чтение", "Ready"}));

    // The journal has the stopped Save as a write that was not saved: the
    // twelve settings that went out, no save's answer, nothing read back.
    QVERIFY(form.Journal().WaitIdle(std::chrono::seconds(30)));
    const std::vector<zemo::journal::Record> records = JournalRecords(journal); // newest first
    QCOMPARE(records.size(), size_t(3));
    const zemo::journal::Record &stopped = records[1];
    QCOMPARE(VerdictText(stopped), QStringLiteral("interrupted"));
    QCOMPARE(stopped.sent.size(), size_t(12));
    QCOMPARE(stopped.sent.back(), (zemo::journal::Value{"ACTIVEPORT", 0}));
    QCOMPARE(stopped.saveAnswer, std::nullopt);
    QVERIFY(stopped.configuration.empty());
    QVERIFY(stopped.before == records[2].configuration); // the start-up read
    QCOMPARE(stopped.serial, std::optional<std::uint32_t>(4000000000u));
    QCOMPARE(VerdictText(records[0]), QStringLiteral("verified"));
  }

  // Every Save sends the same nineteen commands and reads back; its last
  // console line says what happened, "Ready" only when the adapter confirmed
  // the save and gave back every value as it was written. The journal
  // records the same verdict.
  void aSaveEndsInTheLineOfWhatHappened_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QStringList>("speeds"); // the first three commands
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("recorded"); // the journal's verdict, and the keys that differ
    const QStringList configured = [] {
      QStringList options;
      for (const std::string &option : kConfigured)
        options << QString::fromLatin1(option.c_str());
      return options;
    }();
    const QStringList read{"SPEEDRS485=19200;", "SPEEDRS485QZ=115200;", "SPEEDRS232=19200;"};
    const QString differs = TForm1::kDiffers + ' ';
    QTest::newRow("normal") << configured << "" << read << "Ready" << "verified";
    QTest::newRow("unplugged after the read") << configured << "unplug" << QStringList() << TForm1::kNoAnswer
                                              << "no answer";
    QTest::newRow("silent") << QStringList{"--silent"} << "" << QStringList{"SPEEDRS485=0;", "SPEEDRS485QZ=0;", "SPEEDRS232=0;"}
                            << TForm1::kNoAnswer << "no answer";
    QTest::newRow("refuses a key") << configured + QStringList{"--refuse", "ADRRS485QZ"} << "edAdrQz 77" << read
                                   << differs + "ADRRS485QZ записано 77, прочитано 234" << "differs ADRRS485QZ";
    QTest::newRow("cannot save") << configured + QStringList{"--state", "folder/state"} << "lose the state's folder" << read
                                 << TForm1::kNotConfirmed << "not confirmed";
    QTest::newRow("cannot save a refused key")
        << configured + QStringList{"--state", "folder/state", "--refuse", "ADRRS485QZ"}
        << "lose the state's folder, edAdrQz 77" << read
        << TForm1::kNotConfirmed + ". " + differs + "ADRRS485QZ записано 77, прочитано 234" << "not confirmed ADRRS485QZ";
    // Typed text is no selection: the speed holder carries the previous
    // speed row's value on (0 before any), which the adapter refuses.
    QTest::newRow("typed external speed")
        << configured << "type cbSpeedExt" << QStringList{"SPEEDRS485=0;", "SPEEDRS485QZ=115200;", "SPEEDRS232=115200;"}
        << differs + "SPEEDRS485 записано 0, прочитано 19200" << "differs SPEEDRS485";
    QTest::newRow("typed QZ speed") << configured << "type cbSpeedQz"
                                    << QStringList{"SPEEDRS485=19200;", "SPEEDRS485QZ=19200;", "SPEEDRS232=19200;"}
                                    << "Ready" << "verified";
    QTest::newRow("both speeds typed")
        << configured << "type cbSpeedExt cbSpeedQz" << QStringList{"SPEEDRS485=0;", "SPEEDRS485QZ=0;", "SPEEDRS232=0;"}
        << differs + "SPEEDRS485 записано 0, прочитано 19200; SPEEDRS485QZ записано 0, прочитано 115200; "
                     "SPEEDRS232 записано 0, прочитано 4800"
        << "differs SPEEDRS485 SPEEDRS485QZ SPEEDRS232";
  }

  void aSaveEndsInTheLineOfWhatHappened() {
    QFETCH(QStringList, options);
    QFETCH(QString, before);
    QFETCH(QStringList, speeds);
    QFETCH(QString, last);
    QFETCH(QString, recorded);
    const QString journal = UseJournalIn(m_dir);
    QFile::remove(statePath());
    // A state file in a folder of its own, which goes before the Save: the
    // adapter cannot keep what it is told to save.
    QDir stateFolder(m_dir.filePath("folder"));
    QFile::remove(stateFolder.path()); // an earlier row's stand-in
    QVERIFY(stateFolder.mkpath("."));
    std::vector<std::string> arguments;
    for (const QString &option : options)
      arguments.push_back((option.startsWith("folder/") ? m_dir.filePath(option) : option).toStdString());
    auto sim = startSim(arguments);
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    takeCommands();
    const int linesBefore = consoleLines(form).size();

    if (before == "unplug")
      sim->Stop();
    if (before.startsWith("lose the state's folder")) { // a file now stands in its place
      QVERIFY(stateFolder.removeRecursively());
      QFile blocker(stateFolder.path());
      QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    if (before.endsWith("edAdrQz 77"))
      form.edAdrQz->setText("77");
    for (QComboBox *box : {form.cbSpeedExt, form.cbSpeedQz})
      if (before.startsWith("type") && before.contains(box->objectName())) {
        box->lineEdit()->selectAll();
        QTest::keyClicks(box->lineEdit(), "14400");
        QCOMPARE(box->currentText(), QStringLiteral("14400"));
      }
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    const QStringList sent = takeCommands();
    if (before == "unplug") {
      QVERIFY(sent.isEmpty());
    } else {
      QCOMPARE(sent.size(), 38);
      QCOMPARE(sent.mid(0, 3), speeds);
      QCOMPARE(sent.at(18), QStringLiteral("SAVECFG=1;"));
      QCOMPARE(sent.mid(19), kQueries);
    }
    QVERIFY(form.Journal().WaitIdle(std::chrono::seconds(30)));
    QCOMPARE(consoleLines(form).mid(linesBefore), (QStringList{"Запись", "Чтение", last}));
    if (before.startsWith("type")) // the controls show what was read back
      QCOMPARE(form.cbSpeedExt->currentText(), QStringLiteral("19200"));
    const std::vector<zemo::journal::Record> records = JournalRecords(journal);
    QVERIFY(!records.empty());
    QCOMPARE(VerdictText(records.front()), recorded);
  }

  void enterOnAFocusedButtonClicksIt() {
    const auto sim = startSim(kConfigured);
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    takeCommands();
    form.activateWindow();
    form.Button1->setFocus();
    QTest::keyClick(form.Button1, Qt::Key_Return);
    QCOMPARE(takeCommands().size(), 38);
    QCOMPARE(consoleLines(form).last(), QStringLiteral("Ready"));
    form.BitBtn2->setFocus();
    QTest::keyClick(form.BitBtn2, Qt::Key_Enter, Qt::KeypadModifier);
    QTRY_VERIFY(form.PopupMenu1->isVisible());
    form.PopupMenu1->hide();
  }

  void theConsoleKeys() {
    const auto sim = startSim(kConfigured);
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    takeCommands();
    form.REDbg->setFocus();
    // Shift+Enter sends as Enter does, and breaks the line as Enter does.
    QTest::keyClicks(form.REDbg, "SNUMBER=?;");
    QTest::keyClick(form.REDbg, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(takeCommands(), QStringList{"SNUMBER=?;"});
    QCOMPARE(consoleLines(form), (QStringList{"SNUMBER=?;", "", "#SNUMBER=4000000000;"}));
    QVERIFY(!form.REDbg->toPlainText().contains(QChar::LineSeparator));
    // Ctrl+Enter sends nothing; no soft line break either.
    QTest::keyClick(form.REDbg, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(takeCommands().isEmpty());
    QVERIFY(!form.REDbg->toPlainText().contains(QChar::LineSeparator));

    // Each answer comes into view, whole, while the caret stays on line 1,
    // where Enter left it: the console is too short for all its lines.
    const auto inView = [&form](const QTextBlock &block) {
      const QRectF rect = form.REDbg->document()->documentLayout()->blockBoundingRect(block);
      const int top = form.REDbg->verticalScrollBar()->value();
      return rect.top() >= top && rect.bottom() <= top + form.REDbg->viewport()->height();
    };
    for (int i = 0; i < 6; ++i) {
      QTextCursor caret(form.REDbg->document()->findBlockByNumber(0));
      caret.movePosition(QTextCursor::EndOfBlock);
      form.REDbg->setTextCursor(caret);
      QTest::keyClick(form.REDbg, Qt::Key_Return);
      const int caretAt = form.REDbg->textCursor().position();
      QCOMPARE(form.REDbg->textCursor().blockNumber(), 1);
      QTRY_VERIFY(inView(form.REDbg->document()->lastBlock().previous()));
      QCOMPARE(form.REDbg->textCursor().position(), caretAt);
    }
    QCOMPARE(consoleLines(form).last(), QStringLiteral("#SNUMBER=4000000000;"));
    QVERIFY(form.REDbg->verticalScrollBar()->maximum() > 0);
  }

  void theConsoleSendsLineZeroAsItStandsAndShowsTheAnswer() {
    const auto sim = startSim(kConfigured);
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    takeCommands();
    WatchTransport();
    written.clear();
    form.REDbg->setFocus();
    QTest::keyClicks(form.REDbg, "SNUMBER=?;");
    QTest::keyClick(form.REDbg, Qt::Key_Return);
    QCOMPARE(written, (std::vector<std::string>{"SNUMBER=?;"}));
    QCOMPARE(takeCommands(), QStringList{"SNUMBER=?;"});
    // The answer is the new last line; Enter broke line 0 at the caret.
    QCOMPARE(consoleLines(form), (QStringList{"SNUMBER=?;", "", "#SNUMBER=4000000000;"}));

    // With the caret on a later line, line 0 is still what is sent; Cyrillic
    // goes out in Windows-1251.
    written.clear();
    QTextCursor start(form.REDbg->document());
    start.insertText("ПРИВЕТ");
    QTextCursor last(form.REDbg->document());
    last.movePosition(QTextCursor::End);
    form.REDbg->setTextCursor(last);
    QTest::keyClick(form.REDbg, Qt::Key_Enter);
    QCOMPARE(written, (std::vector<std::string>{"\xcf\xd0\xc8\xc2\xc5\xd2SNUMBER=?;"}));
    QCOMPARE(consoleLines(form).last(), QStringLiteral("#ERROR;"));

    // An answer holding a zero byte shows up to that byte.
    substituteReply = std::string("#\xc4\xc0\0tail;", 9);
    QTest::keyClick(form.REDbg, Qt::Key_Return);
    QCOMPARE(consoleLines(form).last(), QStringLiteral("#ДА"));

    // Other keys send nothing.
    written.clear();
    QTest::keyClicks(form.REDbg, "x;");
    QTest::keyClick(form.REDbg, Qt::Key_Tab);
    QCOMPARE(written.size(), size_t(0));
  }

  void withoutAnAdapterSaveAndEnterSendNothing() {
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(DeviceHandle, 0u);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    form.REDbg->setFocus();
    QTest::keyClicks(form.REDbg, "SNUMBER=?;");
    QTest::keyClick(form.REDbg, Qt::Key_Return);
    // Beside the command typed, only the start-up's word that nothing is attached.
    const QStringList lines = form.REDbg->toPlainText().split(QLatin1Char('\n'));
    // The command went on the empty command line, above that word.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QStringLiteral("SNUMBER=?;"));
    QVERIFY2(lines[2].startsWith(QStringLiteral("no adapter attached (")), qPrintable(lines[2]));
    QVERIFY(takeCommands().isEmpty());
  }
};

int main(int argc, char **argv) {
  TApplication application(argc, argv);
  ExchangeWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "exchange_window_test.moc"
