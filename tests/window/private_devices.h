// private_devices.h - a device directory of the test's own (mode 0700), so
// that the window lists only the simulators the test starts.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// Makes `dir`/devices and points QZUSB_DEVICE_DIR at it; false on failure.
inline bool UsePrivateDeviceDirectory(const QTemporaryDir &dir) {
  if (!dir.isValid() || !QDir(dir.path()).mkdir("devices"))
    return false;
  const QString devices = dir.filePath("devices");
  QFile::setPermissions(devices, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("QZUSB_DEVICE_DIR", devices.toLocal8Bit());
  return true;
}
