#pragma once

#include <QProcess>
#include <QStringList>
#include <QTest>

// zemo-sim playing `count` adapters in the device directory named by
// QZUSB_DEVICE_DIR; plugged in when started, unplugged when stopped.
class SimProcess {
public:
  explicit SimProcess(int count, const QString &stateFile, QStringList extra = {}) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(ZEMO_SIM_PATH),
                    QStringList{"--count", QString::number(count), "--state", stateFile} + extra);
    // It prints one line per adapter once the links are in place.
    while (m_links.size() < count && m_process.waitForReadyRead(5000))
      while (m_process.canReadLine())
        m_links << QString::fromLocal8Bit(m_process.readLine()).trimmed();
  }
  ~SimProcess() { stop(); }

  const QStringList &links() const { return m_links; }

  void stop() {
    if (m_process.state() == QProcess::NotRunning)
      return;
    m_process.terminate();
    m_process.waitForFinished(5000);
  }

private:
  QProcess m_process;
  QStringList m_links;
};
