// The window's journal with the real window (offscreen), the real
// libQZUSB.so and zemo-sim: what it records of a read and of a Save, read
// back through the journal's own API; a journal that cannot be written,
// which must neither stop nor change a Save; ZEMO_JOURNAL=off; zemo-ctl
// restoring what was there before a Save; and zemo-ctl recording in the same
// journal at once.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Transport.h"
#include "WindowJournal.h"
#include "journal_records.h"
#include "private_devices.h"
#include "secret_pieces.h"
#include "silent_server.h"
#include "show_form.h"
#include "sim_window_test.h"
#include "zemo_version.h"

using namespace zemo::journal;

namespace {

constexpr auto kIdleBound = std::chrono::seconds(30);
const QString kUnwritten = QStringLiteral("Журнал не записан: ");

// What the window's read gives of it: every key asked but the serial number
// and the firmware text, in the order asked. The RS-232 keys not set above
// keep the simulator's defaults.
const Values kRead{{"SPEEDRS485", 19200},    {"SPEEDRS485QZ", 115200},  {"SPEEDRS232", 4800},
                   {"PARITYRS485", 2},       {"PARITYRS232", 0},        {"PARITYRS485QZ", 1},
                   {"STOPRS485", 1},         {"STOPRS232", 0},          {"STOPRS485QZ", 0},
                   {"POLLPERIODRS232", 1000}, {"POLLPERIODRS485", 5000}, {"ACTIVEPORT", 0},
                   {"ADRRS485", 12},         {"ADRRS232", 1},           {"ADRRS485QZ", 234},
                   {"FIXWEIGHTIB", 1},       {"PROTOCOL485", 8}};

// What a Save of that configuration with the QZ address 77 sends, in order:
// the window's one set of external settings under both sides' keys.
const Values kSent{{"SPEEDRS485", 19200},     {"SPEEDRS485QZ", 115200}, {"SPEEDRS232", 19200},
                   {"PARITYRS485", 2},        {"PARITYRS232", 2},       {"PARITYRS485QZ", 1},
                   {"STOPRS485", 1},          {"STOPRS232", 1},         {"STOPRS485QZ", 0},
                   {"POLLPERIODRS485", 5000}, {"POLLPERIODRS232", 5000}, {"ACTIVEPORT", 0},
                   {"ADRRS485", 12},          {"ADRRS232", 12},         {"ADRRS485QZ", 77},
                   {"PROTOCOL485", 8},        {"PROTOCOL232", 8},       {"FIXWEIGHTIB", 1}};

// The read-back of that Save: each key asked, as sent.
Values ReadBackOf(const Values &sent, bool answered) {
  Values values;
  for (const Value &read : kRead) {
    const auto it = std::find_if(sent.begin(), sent.end(), [&](const Value &v) { return v.key == read.key; });
    values.push_back({read.key, answered ? it->value : std::nullopt});
  }
  return values;
}

QStringList JournalLines(const TForm1 &form) {
  return consoleLines(form).filter(QRegularExpression("^" + kUnwritten));
}

void Save(TForm1 &form) { QTest::mouseClick(form.Button1, Qt::LeftButton); }

} // namespace

class WindowJournalTest : public SimWindowTest {
  Q_OBJECT

private slots:
  void initTestCase() { QVERIFY(UsePrivateDeviceDirectory(m_dir)); }

  // The start-up read; a Save; a Save that gets no answer, whose
  // configuration before is the first Save's read-back. In an SQLite file,
  // without libpq ever loaded; and in a PostgreSQL database (the case runs
  // under with_postgres.sh, a server of its own), through the PostgreSQL
  // store's module.
  void theStartUpReadAndASaveAreRecordedWithTheirFields_data() {
    QTest::addColumn<bool>("postgres");
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
  }
  void theStartUpReadAndASaveAreRecordedWithTheirFields() {
    QFETCH(bool, postgres);
    const QString server = qEnvironmentVariable("ZEMO_TEST_POSTGRES");
    if (postgres && server.isEmpty())
      QSKIP("no PostgreSQL server given (ZEMO_TEST_POSTGRES)");
    const QString journal = postgres ? server : UseJournalIn(m_dir);
    qputenv("ZEMO_JOURNAL", journal.toUtf8());
    auto sim = startSim(kConfigured);
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    form.edAdrQz->setText("77");
    Save(form);
    sim->Stop();
    Save(form);
    QVERIFY(form.Journal().WaitIdle(kIdleBound));
    QCOMPARE(consoleLines(form),
             (QStringList{"", "Запись", "Чтение", "Ready", "Запись", "Чтение", TForm1::kNoAnswer}));

    const std::vector<Record> records = JournalRecords(journal); // newest first
    QCOMPARE(records.size(), size_t(3));
    for (const Record &record : records) {
      QCOMPARE(record.program, std::string("zemo-conf"));
      QCOMPARE(record.version, std::string(ZEMO_VERSION_TEXT));
      QCOMPARE(record.adapter, std::string("zemo-sim-1"));
      QCOMPARE(record.serial, std::optional<std::uint32_t>(4000000000u));
      QCOMPARE(record.firmware, std::string("Вер 2.1"));
      QVERIFY(!record.host.empty() && !record.user.empty());
    }
    const Record &read = records[2], &saved = records[1], &unanswered = records[0];
    QCOMPARE(read.kind, Kind::Read);
    QVERIFY(read.configuration == kRead);

    QCOMPARE(saved.kind, Kind::Write);
    QVERIFY(saved.before == kRead);
    QVERIFY(saved.sent == kSent);
    QCOMPARE(saved.saveAnswer, std::optional<std::uint32_t>(1));
    QVERIFY(saved.configuration == ReadBackOf(kSent, true));
    QCOMPARE(VerdictText(saved), QStringLiteral("verified"));
    QVERIFY(read.time <= saved.time);

    QVERIFY(unanswered.before == saved.configuration);
    QVERIFY(unanswered.sent == kSent);
    QCOMPARE(unanswered.saveAnswer, std::nullopt);
    QVERIFY(unanswered.configuration == ReadBackOf(kSent, false)); // every key: no answer
    QCOMPARE(VerdictText(unanswered), QStringLiteral("no answer"));

    // What this process has loaded: the window's journal module, and libpq
    // only for the PostgreSQL journal.
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QString loaded = QString::fromUtf8(maps.readAll());
    QVERIFY(loaded.contains(QStringLiteral("/libzemo-journal.so")));
    QCOMPARE(loaded.contains(QStringLiteral("/libpq.so")), postgres);
  }

  // The journal's failure is said once, after a Save's lines or before
  // them, never among them, and holds no piece of a password; every command
  // still goes out and the Save ends "Ready". A PostgreSQL server that never
  // answers, or a name server that never answers for its host (the case
  // runs under in_silent_dns), costs the journal's bound once, not one per
  // record.
  void aJournalThatCannotBeWrittenIsSaidOnceAndTheSaveGoesOn_data() {
    QTest::addColumn<QString>("location"); // %1: the port of a server that never answers
    QTest::addColumn<QString>("secret");
    QTest::newRow("refused folder") << QString() << QString();
    QTest::newRow("PostgreSQL that never answers") << "postgresql://tech:s3cret@127.0.0.1:%1/zemo" << "s3cret";
    QTest::newRow("password with a slash") << "postgresql://zemo:Pa55/w0rdTail@db.example/zemo" << "Pa55/w0rdTail";
    QTest::newRow("password equal to the user name")
        << "host=127.0.0.1 port=%1 user=Pa55w0rd password=Pa55w0rd dbname=zemo" << "Pa55w0rd";
    QTest::newRow("name server that never answers") << "postgresql://zemo@db.example/zemo" << QString();
  }

  void aJournalThatCannotBeWrittenIsSaidOnceAndTheSaveGoesOn() {
    QFETCH(QString, location);
    QFETCH(QString, secret);
    const zemo::journal::test::SilentServer silent;
    if (location.isEmpty()) { // a folder others may change: the journal refuses it
      QVERIFY(QDir(m_dir.path()).mkdir("shared"));
      QVERIFY(QFile::setPermissions(m_dir.filePath("shared"), QFileDevice::Permissions(0x7777)));
      location = m_dir.filePath("shared/journal.sqlite3");
    } else if (location.contains("%1")) {
      location = location.arg(silent.port());
    }
    qputenv("ZEMO_JOURNAL", location.toUtf8());
    const auto sim = startSim();
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    takeCommands();
    for (int save = 0; save < 2; ++save) {
      Save(form);
      QCOMPARE(takeCommands().size(), 38);
      QVERIFY(form.Journal().WaitIdle(kIdleBound));
    }
    QStringList lines = consoleLines(form);
    const QStringList said = JournalLines(form);
    QCOMPARE(said.size(), 1);
    QCOMPARE(zemo::journal::test::PieceIn(said[0].toStdString(), secret.toStdString()), std::string());
    QVERIFY(!said[0].contains("***"));
    const qsizetype at = lines.indexOf(said[0]);
    QVERIFY2(at == 1 || at == 4, qPrintable(lines.join(" | "))); // before the first Save, or after its verdict
    lines.removeAt(at);
    QCOMPARE(lines, (QStringList{"", "Запись", "Чтение", "Ready", "Запись", "Чтение", "Ready"}));
  }

  // With ZEMO_JOURNAL unset the window records in the user's data folder;
  // with "off" it records nothing, makes nothing and says nothing.
  void offRecordsNothingAndSaysNothing_data() {
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<int>("records");
    QTest::newRow("default location") << QByteArray() << 2;
    QTest::newRow("off") << QByteArray("off") << 0;
  }

  void offRecordsNothingAndSaysNothing() {
    QFETCH(QByteArray, variable);
    QFETCH(int, records);
    const QString data = m_dir.filePath("data");
    qputenv("XDG_DATA_HOME", data.toLocal8Bit());
    if (variable.isEmpty())
      qunsetenv("ZEMO_JOURNAL");
    else
      qputenv("ZEMO_JOURNAL", variable);
    const auto sim = startSim();
    {
      TForm1 form;
      QVERIFY(ShowAndWait(form));
      Save(form);
      QVERIFY(form.Journal().WaitIdle(kIdleBound));
      QCOMPARE(consoleLines(form), (QStringList{"", "Запись", "Чтение", "Ready"}));
    }
    const QString file = data + "/zemo/journal.sqlite3";
    QCOMPARE(QFile::exists(file), records > 0);
    if (records > 0)
      QCOMPARE(JournalRecords(file).size(), size_t(records));
    else
      QVERIFY(!QFile::exists(data)); // no folder made either
  }

  // A wrong preset picked and saved in the window is undone by zemo-ctl's
  // restore, from the configuration the journal kept from before that Save.
  // The Save sent PROTOCOL232, which the window never reads: the restore
  // names it as not restored and exits 3, and the adapter keeps it as said.
  void aWrongPresetSavedIsUndoneByRestore() {
    const QString journal = UseJournalIn(m_dir);
    const auto sim = startSim(kConfigured);
    {
      TForm1 form;
      QVERIFY(ShowAndWait(form));
      form.ProtocolSelectClick(form.N41); // not this adapter's peripheral
      Save(form);
      QCOMPARE(consoleLines(form).last(), QStringLiteral("Ready"));
      QVERIFY(form.Journal().WaitIdle(kIdleBound));
    }
    Transport.WQ_CloseDevice(&DeviceHandle); // as the window's process ends
    struct Run {
      int exit;
      QByteArray out, err;
    };
    const auto ctl = [](const QStringList &arguments) {
      QProcess process;
      process.start(ZEMO_CTL_PATH, arguments);
      const bool finished = process.waitForFinished(60000);
      return Run{finished ? process.exitCode() : -1, process.readAllStandardOutput(), process.readAllStandardError()};
    };
    const auto wrong = QJsonDocument::fromJson(ctl({"read", "--json"}).out).object();
    QCOMPARE(wrong.value("PROTOCOL485").toInt(), 58);
    QCOMPARE(wrong.value("PROTOCOL232").toInt(), 58);

    const std::vector<Record> records = JournalRecords(journal); // zemo-ctl's read, the Save, the window's read
    QCOMPARE(records.size(), size_t(3));
    const QString saveRecord = QStringLiteral("record #%1").arg(records[1].id);

    const Run restore = ctl({"restore", "zemo-sim-1", "--before-last-write"});
    QCOMPARE(restore.exit, 3);
    const QString saveWrite = QStringLiteral("before write #%1 of ").arg(records[1].id);
    QVERIFY2(restore.out.contains("not restored: PROTOCOL232 (the rest verified), back to " + saveWrite.toUtf8()),
             restore.out.constData());
    QCOMPARE(QString::fromUtf8(restore.err), "zemo-ctl: zemo-sim-1: PROTOCOL232 not restored: not known in " +
                                                 saveRecord + " (the window does not read it)\n");
    const Run read = ctl({"read", "--json"});
    QCOMPARE(read.exit, 0);
    const QJsonObject restored = QJsonDocument::fromJson(read.out).object();
    for (const Value &value : kRead)
      QVERIFY2(restored.value(QString::fromStdString(value.key)).toInteger() == qint64(*value.value),
               value.key.c_str());
    QCOMPARE(restored.value("PROTOCOL232").toInt(), 58);
  }

  // The window saving again and again while eight zemo-ctl read the other
  // adapters of the box, round after round, all into one SQLite journal:
  // every record of each is there.
  void theWindowAndEightZemoCtlLoseNothing() {
    constexpr int kReaders = 8, kRounds = 4;
    const QString journal = UseJournalIn(m_dir);
    const auto sim = startSim({"--count", std::to_string(kReaders + 1)});
    TForm1 form; // holds zemo-sim-1
    QVERIFY(ShowAndWait(form));
    int saves = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::unique_ptr<QProcess>> readers;
      for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<QProcess>());
        readers.back()->start(ZEMO_CTL_PATH, {"read", QStringLiteral("zemo-sim-%1").arg(i + 2)});
      }
      const auto running = [&] {
        QCoreApplication::processEvents();
        return std::any_of(readers.begin(), readers.end(),
                           [](const auto &reader) { return reader->state() != QProcess::NotRunning; });
      };
      do {
        Save(form);
        ++saves;
      } while (running() && saves < 100 * (round + 1));
      for (const auto &reader : readers) {
        QVERIFY(reader->state() == QProcess::NotRunning || reader->waitForFinished(60000));
        QVERIFY2(reader->exitStatus() == QProcess::NormalExit && reader->exitCode() == 0,
                 reader->readAllStandardError().constData());
      }
    }
    QVERIFY(form.Journal().WaitIdle(kIdleBound));
    QCOMPARE(JournalLines(form), QStringList());

    std::map<std::string, int> byAdapter;
    for (const Record &record : JournalRecords(journal))
      ++byAdapter[record.adapter + " " + record.program];
    std::map<std::string, int> expected{{"zemo-sim-1 zemo-conf", 1 + saves}}; // its read and each Save
    for (int i = 0; i < kReaders; ++i)
      expected["zemo-sim-" + std::to_string(i + 2) + " zemo-ctl"] = kRounds;
    QCOMPARE(byAdapter, expected);
  }

  // Written ahead: while a Save's settings still go out (each answer comes
  // 50 ms late), its record is in the journal already, outcome unknown;
  // once the Save is done its outcome completes it.
  void aSavesRecordIsInTheJournalWhileItsSettingsGoOut() {
    const QString journal = UseJournalIn(m_dir);
    const auto sim = startSim([] {
      auto arguments = kConfigured;
      arguments.insert(arguments.end(), {"--delay", "50"});
      return arguments;
    }());
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    QVERIFY(form.Journal().WaitIdle(kIdleBound));
    takeCommands();
    // Another process's view, while the window is busy with the Save.
    std::atomic<bool> saving{true};
    std::optional<qsizetype> sentWhenSeen;
    std::thread watcher([&] {
      while (saving && !sentWhenSeen) {
        const std::vector<Record> records = JournalRecords(journal);
        if (!records.empty() && records.front().kind == Kind::Write &&
            records.front().verdict == Verdict::OutcomeUnknown)
          sentWhenSeen = takeCommands().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Save(form);
    saving = false;
    watcher.join();
    QVERIFY2(sentWhenSeen, "the Save's record was not in the journal before it ended");
    QVERIFY2(*sentWhenSeen < 19, "seen only after the save command"); // the eighteen settings, then the save
    QVERIFY(form.Journal().WaitIdle(kIdleBound));
    const std::vector<Record> records = JournalRecords(journal);
    QCOMPARE(records.size(), size_t(2));
    QCOMPARE(VerdictText(records[0]), QStringLiteral("verified"));
    QVERIFY(records[0].before == kRead);
  }

  // The journal held by another writer past its bound while the window
  // saves: the records wait and are written once it is free again, each
  // Save's, and the console says so after the failure.
  void savesWhileTheJournalIsHeldAreAllRecordedOnceItIsFree() {
    const QString journal = UseJournalIn(m_dir);
    const auto sim = startSim(kConfigured);
    TForm1 form;
    QVERIFY(ShowAndWait(form));
    QVERIFY(form.Journal().WaitWritten(kIdleBound)); // the start-up read: the journal made
    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(journal.toUtf8().constData(), &other), SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int save = 0; save < 3; ++save) {
      form.edAdrQz->setText(QString::number(70 + save));
      Save(form);
    }
    QVERIFY(form.Journal().WaitIdle(kIdleBound));
    QCOMPARE(JournalLines(form).size(), 1);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    QVERIFY(form.Journal().WaitWritten(kIdleBound));
    QCOMPARE(consoleLines(form).last(), QStringLiteral("Журнал снова доступен: ожидавшие записи записаны"));
    QStringList written;
    for (const Record &record : JournalRecords(journal))
      written << QStringLiteral("%1 %2").arg(record.kind == Kind::Read ? "read" : "write").arg(VerdictText(record));
    QCOMPARE(written, (QStringList{"write verified", "write verified", "write verified", "read verified"}));
  }

  // Closing the window while its records cannot be written: the close ends,
  // and names on standard error each record not written.
  void closingWithRecordsThatCannotBeWrittenNamesThem() {
    const zemo::journal::test::SilentServer silent;
    qputenv("ZEMO_JOURNAL", QStringLiteral("postgresql://tech@127.0.0.1:%1/zemo").arg(silent.port()).toUtf8());
    const auto sim = startSim(kConfigured);
    const QString said = m_dir.filePath("stderr");
    auto form = std::make_unique<TForm1>();
    QVERIFY(ShowAndWait(*form));
    Save(*form);
    QVERIFY(form->Journal().WaitIdle(kIdleBound));
    // Standard error into a file of the test's while the window goes.
    std::fflush(stderr);
    const int kept = dup(STDERR_FILENO);
    const int into = open(said.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(into, STDERR_FILENO);
    close(into);
    form.reset();
    std::fflush(stderr);
    dup2(kept, STDERR_FILENO);
    close(kept);
    QFile file(said);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY2(text.startsWith("zemo-conf: not recorded in PostgreSQL journal zemo on 127.0.0.1:"), qPrintable(text));
    QVERIFY2(text.contains("zemo-sim-1 4000000000 read, zemo-sim-1 4000000000 write, zemo-sim-1 4000000000 outcome "
                           "of its write"),
             qPrintable(text));
  }
};

int main(int argc, char **argv) {
  TApplication application(argc, argv);
  WindowJournalTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_journal_test.moc"
