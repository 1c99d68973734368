// sim_window_test.h - what the window tests against zemo-sim share: the
// simulator in the test's private device directory, with a command log and
// a state file of the test's own, the read's nineteen queries and an adapter
// configured unlike the defaults.
#pragma once

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim_process.h"

inline const QStringList kQueries{"SNUMBER=?;",       "FWVERSION=?;",      "SPEEDRS485=?;",      "SPEEDRS485QZ=?;",
                                  "SPEEDRS232=?;",    "PARITYRS485=?;",    "PARITYRS232=?;",     "PARITYRS485QZ=?;",
                                  "STOPRS485=?;",     "STOPRS232=?;",      "STOPRS485QZ=?;",     "POLLPERIODRS232=?;",
                                  "POLLPERIODRS485=?;", "ACTIVEPORT=?;",   "ADRRS485=?;",        "ADRRS232=?;",
                                  "ADRRS485QZ=?;",    "FIXWEIGHTIB=?;",    "PROTOCOL485=?;"};

// An adapter configured unlike the simulator's defaults and the window's
// start state, with a Cyrillic firmware text in Windows-1251 ("Вер 2.1").
inline const std::vector<std::string> kConfigured{
    "--serial", "4000000000", "--firmware", "\xc2\xe5\xf0 2.1", "--set", "SPEEDRS485=19200",
    "--set", "SPEEDRS485QZ=115200", "--set", "SPEEDRS232=4800", "--set", "PARITYRS485=2",
    "--set", "PARITYRS485QZ=1", "--set", "STOPRS485=1", "--set", "POLLPERIODRS485=5000",
    "--set", "ACTIVEPORT=0", "--set", "ADRRS485=12", "--set", "ADRRS485QZ=234",
    "--set", "FIXWEIGHTIB=1", "--set", "PROTOCOL485=8"};

class SimWindowTest : public QObject {
protected:
  QTemporaryDir m_dir;

  QString logPath() const { return m_dir.filePath("commands.log"); }
  QString statePath() const { return m_dir.filePath("sim-state"); }

  // zemo-sim with the test's log, and its state file unless `arguments` name one.
  std::unique_ptr<zemo::sim::SimProcess> startSim(std::vector<std::string> arguments = {}) const {
    for (const char *option : {"--state", "--log"})
      if (std::find(arguments.begin(), arguments.end(), option) == arguments.end())
        arguments.push_back(option),
            arguments.push_back((option[2] == 's' ? statePath() : logPath()).toStdString());
    auto sim = std::make_unique<zemo::sim::SimProcess>(ZEMO_SIM_PATH, qgetenv("QZUSB_DEVICE_DIR").toStdString(),
                                                       arguments);
    if (!sim->ready())
      qFatal("zemo-sim did not start");
    return sim;
  }

  // Commands the simulator received, oldest first; taken, so that the next
  // call shows only what came after.
  QStringList takeCommands() {
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
      return {};
    const QStringList lines = QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
    const QStringList fresh = lines.mid(m_commandsTaken);
    m_commandsTaken = lines.size();
    return fresh;
  }

private:
  qsizetype m_commandsTaken = 0;
};
