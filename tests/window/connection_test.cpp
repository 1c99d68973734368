// The window's connection to its adapter: binding the transport library,
// listing, opening and hot-plug, with the real window offscreen. Each case
// runs in a process of its own (see CMakeLists.txt), since the binding lasts
// as long as the process; LD_LIBRARY_PATH chooses the library it finds.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "Application.h"
#include "BoxWatcher.h"
#include "sim_process.h"
#include "Transport.h"
#include "ZEMOConf.h"
#include "private_devices.h"
#include "show_form.h"
#include "fake_qzusb.h"

namespace {

using zemo::sim::SimProcess;

// Every call into the transport library, counted on its way through the
// window's entry-point table.
struct TransportCalls {
  int list = 0, open = 0, close = 0, timeouts = 0, other = 0;
  std::vector<std::pair<uint32_t, uint32_t>> timeoutValues;
  std::string opened;
  int total() const { return list + open + close + timeouts + other; }
} calls;
TransportEntryPoints real;

void CountTransportCalls() {
  real = Transport;
  Transport.WQ_GetListDevices = [](int32_t t, void *b, uint32_t *c) { return ++calls.list, real.WQ_GetListDevices(t, b, c); };
  Transport.WQ_OpenDevice = [](int32_t t, const char *name, uint32_t *h) {
    ++calls.open;
    calls.opened = name;
    return real.WQ_OpenDevice(t, name, h);
  };
  Transport.WQ_CloseDevice = [](uint32_t *h) { return ++calls.close, real.WQ_CloseDevice(h); };
  Transport.WQ_SetTimeouts = [](uint32_t h, uint32_t r, uint32_t w) {
    ++calls.timeouts;
    calls.timeoutValues.emplace_back(r, w);
    return real.WQ_SetTimeouts(h, r, w);
  };
  Transport.WQ_Read = [](uint32_t h, void *b, uint32_t m, uint32_t *n) { return ++calls.other, real.WQ_Read(h, b, m, n); };
  Transport.WQ_ReadNotTimeOut = [](uint32_t h, void *b, uint32_t m, uint32_t *n) { return ++calls.other, real.WQ_ReadNotTimeOut(h, b, m, n); };
  Transport.WQ_Write = [](uint32_t h, const void *d, uint32_t l, uint32_t *n) { return ++calls.other, real.WQ_Write(h, d, l, n); };
  Transport.WQ_Purge = [](uint32_t h) { return ++calls.other, real.WQ_Purge(h); };
}

// The window, with its configuration reads and device-change messages counted.
class ObservedForm : public TForm1 {
public:
  int reads = 0;
  int deviceChanges = 0;
  int consoleLinesAtFirstRead = -1;
  void ReadConfiguration() override {
    if (++reads == 1)
      consoleLinesAtFirstRead = REDbg->document()->blockCount() - 1;
    TForm1::ReadConfiguration();
  }
  void WMDeviceChange() override {
    ++deviceChanges;
    TForm1::WMDeviceChange();
  }
  int consoleLines() const { return REDbg->document()->blockCount() - 1; }
};

// The stand-in library's controls; binds it first, as the window would.
FakeQzusbState &Fake() {
  if (!TransportLibrary)
    TransportLibrary = BindTransportLibrary();
  auto state = TransportLibrary ? reinterpret_cast<FakeQzusb_State_t>(dlsym(TransportLibrary, "FakeQzusb_State")) : nullptr;
  if (!state)
    qFatal("the stand-in transport library is not on LD_LIBRARY_PATH");
  return *state();
}

} // namespace

class ConnectionTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;

  // zemo-sim playing `count` adapters in the window's device directory.
  std::unique_ptr<SimProcess> startSim(int count) const {
    return std::make_unique<SimProcess>(ZEMO_SIM_PATH, qgetenv("QZUSB_DEVICE_DIR").toStdString(),
                                        std::vector<std::string>{"--count", std::to_string(count), "--state",
                                                                 m_dir.filePath("sim-state").toStdString()},
                                        count);
  }

private slots:
  void initTestCase() { QVERIFY(UsePrivateDeviceDirectory(m_dir)); }

  void noLibraryShowsOneBoxAndIgnoresDeviceChanges() {
    BoxWatcher boxes;
    ObservedForm form;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(boxes.boxes().size(), size_t(1));
    QCOMPARE(boxes.boxes()[0].text, QStringLiteral("Драйвер устройств WQ не установлен."));
    QCOMPARE(boxes.boxes()[0].caption, QStringLiteral("Velotrax Firmware Loader"));
    QCOMPARE(boxes.boxes()[0].icon, QMessageBox::Critical);

    const auto sim = startSim(1); // a real device change
    QTRY_VERIFY(form.deviceChanges > 0);
    for (int i = 0; i < 5; ++i)
      form.Dispatch(TForm1::kDeviceChangeMessage);
    QTest::qWait(50);
    QCOMPARE(boxes.boxes().size(), size_t(1));
    QVERIFY(form.REDbg->toPlainText().isEmpty());
    QVERIFY(!TransportLibrary);
    QVERIFY(!form.AdapterOpen && !form.ConfigLoaded);
  }

  void libraryLackingOneNameIsReleased() {
    BoxWatcher boxes;
    ObservedForm form;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(boxes.boxes().size(), size_t(1));
    QCOMPARE(boxes.boxes()[0].text, QStringLiteral("Драйвер устройств WQ не установлен."));
    QVERIFY(!TransportLibrary);
    QVERIFY2(!dlopen(FAKE_NOPURGE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), "the library stayed loaded");
    form.Dispatch(TForm1::kDeviceChangeMessage);
    QCOMPARE(boxes.boxes().size(), size_t(1));
  }

  void adapterAttachedLaterIsOpenedAndReadOnce() {
    TransportLibrary = BindTransportLibrary();
    QVERIFY(TransportLibrary);
    CountTransportCalls();
    BoxWatcher boxes;
    ObservedForm form;
    QVERIFY(ShowAndWait(form));
    // Once, where adapters were looked for and how to make one known, below
    // the command line, which stays empty.
    QCOMPARE(form.consoleLines(), 2);
    QCOMPARE(form.REDbg->document()->firstBlock().text(), QString());
    const QString nothing = form.REDbg->toPlainText().section(QLatin1Char('\n'), 1, 1);
    QVERIFY2(nothing.startsWith("no adapter attached (looked in " + qEnvironmentVariable("QZUSB_DEVICE_DIR")) &&
                 nothing.contains("/dev/qzusb") && nothing.contains("zemo-ctl attach"),
             qPrintable(nothing));
    QVERIFY(!form.AdapterOpen && !form.ConfigLoaded);

    // A storm of changes with nothing attached: each lists, nothing opens.
    for (int i = 0; i < 50; ++i)
      form.Dispatch(TForm1::kDeviceChangeMessage);
    QCOMPARE(calls.open, 0);
    QCOMPARE(form.consoleLines(), 2);

    auto sim = startSim(1);
    QCOMPARE(sim->links().size(), size_t(1));
    QTRY_COMPARE(form.reads, 1);
    QCOMPARE(form.consoleLines(), 3);
    QVERIFY(form.AdapterOpen && form.ConfigLoaded);
    QCOMPARE(calls.open, 1);
    QVERIFY(DeviceHandle != 0);
    QCOMPARE(calls.timeoutValues, (std::vector<std::pair<uint32_t, uint32_t>>{{500, 500}}));

    // Loaded: nothing reaches the library any more, the removal included.
    const int callsWhenLoaded = calls.total();
    const int changesWhenLoaded = form.deviceChanges;
    sim->Stop();
    QTRY_VERIFY(form.deviceChanges > changesWhenLoaded);
    const auto another = startSim(1);
    for (int i = 0; i < 50; ++i)
      form.Dispatch(TForm1::kDeviceChangeMessage);
    QTRY_VERIFY(form.deviceChanges > changesWhenLoaded + 51);
    QCOMPARE(calls.total(), callsWhenLoaded);
    QCOMPARE(form.consoleLines(), 3);
    QCOMPARE(form.reads, 1);
    QVERIFY(form.AdapterOpen && form.ConfigLoaded);
    QVERIFY(boxes.boxes().empty());
  }

  void threeAdaptersGiveThreeLinesAndOnlyTheFirstIsOpened() {
    const auto sim = startSim(3);
    QCOMPARE(sim->links().size(), size_t(3));
    TransportLibrary = BindTransportLibrary();
    QVERIFY(TransportLibrary);
    CountTransportCalls();
    ObservedForm form;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(form.consoleLines(), 3);
    QCOMPARE(form.consoleLinesAtFirstRead, 3); // the lines come before the read
    QVERIFY(form.REDbg->toPlainText().trimmed().isEmpty());
    QCOMPARE(calls.open, 1);
    QStringList names;
    for (const std::string &link : sim->links())
      names << QFileInfo(QString::fromStdString(link)).fileName();
    names.sort();
    QCOMPARE(QString::fromStdString(calls.opened), names.first());
    QCOMPARE(form.reads, 1);
  }

  void failedOpeningIsRetriedOnEachChange() {
    BoxWatcher boxes;
    ObservedForm form;
    Fake().attached = 2;
    Fake().openResult = QZUSB_E_BUSY;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(form.consoleLines(), 2);
    QVERIFY(!form.AdapterOpen && !form.ConfigLoaded);
    form.Dispatch(TForm1::kDeviceChangeMessage);
    form.Dispatch(TForm1::kDeviceChangeMessage);
    QCOMPARE(Fake().openCalls, 3);
    QCOMPARE(Fake().lastOpened, 'a');
    QCOMPARE(form.consoleLines(), 6);
    QCOMPARE(form.reads, 0);

    Fake().openResult = 0;
    form.Dispatch(TForm1::kDeviceChangeMessage);
    QVERIFY(form.AdapterOpen && form.ConfigLoaded);
    QCOMPARE(form.reads, 1);
    const int listings = Fake().listCalls;
    form.Dispatch(TForm1::kDeviceChangeMessage);
    QCOMPARE(Fake().listCalls, listings);

    // Shown again while loaded, and the renewed opening fails: the adapter
    // is closed and may be read again later.
    Fake().openResult = QZUSB_E_NODEV;
    form.hide();
    QVERIFY(ShowAndWait(form));
    QCOMPARE(Fake().closeCalls, 1);
    QVERIFY(!form.AdapterOpen && !form.ConfigLoaded);
    QVERIFY(boxes.boxes().empty());
  }

  void failingOrEmptyListingsAddNothing() {
    BoxWatcher boxes;
    ObservedForm form;
    Fake().listResult = QZUSB_E_IO;
    QVERIFY(ShowAndWait(form));
    QCOMPARE(Fake().listCalls, 1);
    Fake().listResult = 0;
    Fake().attached = 0;
    form.Dispatch(TForm1::kDeviceChangeMessage); // a count of 0 ends at the first call
    QCOMPARE(Fake().listCalls, 2);
    QCOMPARE(Fake().openCalls, 0);
    QCOMPARE(form.consoleLines(), 0);
    QVERIFY(!form.AdapterOpen && !form.ConfigLoaded);
    QVERIFY(boxes.boxes().empty());
  }

  void adapterArrivingBetweenCountAndListingIsLeftForTheNextChange() {
    ObservedForm form;
    Fake().arriving = 1; // counted 0, then listed into room for 0
    QVERIFY(ShowAndWait(form));
    QCOMPARE(Fake().listCalls, 2);
    QCOMPARE(Fake().openCalls, 0);
    QCOMPARE(form.consoleLines(), 2); // an empty command line, no adapter attached (...)
    form.Dispatch(TForm1::kDeviceChangeMessage);
    QCOMPARE(Fake().openCalls, 1);
    // After where adapters were looked for: the listing's one line, then the
    // read of a stand-in that answers nothing.
    QCOMPARE(form.REDbg->toPlainText().section(QLatin1Char('\n'), 2), "\n" + TForm1::kNoAnswer + "\n");
    QVERIFY(form.AdapterOpen && form.ConfigLoaded);
  }
};

int main(int argc, char **argv) {
  TApplication application(argc, argv);
  ConnectionTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "connection_test.moc"
