#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "Configuration.h"
#include "DeviceConnection.h"
#include "WindowControls.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QTextEdit;
class RadioGroup;
class DeviceWatch;
class WindowJournal;

namespace Ui {
class TForm1;
}

// The main window: every control of the tool, and every event handler.
// The controls are the only store of settings while the tool runs; the
// configuration exchange reaches them through WindowControls.
class TForm1 : public QWidget, public ConnectionHost {
  Q_OBJECT
public:
  explicit TForm1(QWidget *owner = nullptr);
  ~TForm1() override;

  // The components, in the order the form declares them. The items of
  // PopupMenu1 (N1 and the rest that are not controls) belong to the protocol
  // menu and stay null until it is built.
  QTextEdit *REDbg;
  QGroupBox *GroupBox1;
  QGroupBox *GroupBox3;
  QComboBox *cbSpeedExt;
  QComboBox *cbSpeedQz;
  QMenu *PopupMenu1;
  QPushButton *BitBtn2;
  RadioGroup *rgStop485;
  RadioGroup *rgParity485;
  QSpinBox *sePeriod;
  QLabel *Label1;
  QLabel *Label2;
  RadioGroup *rgExtInt;
  QLabel *Label3;
  QLineEdit *edAdr485;
  QPushButton *Button1;
  QLabel *lbSerial;
  RadioGroup *rgParityQz;
  RadioGroup *rgStopQz;
  QLineEdit *edAdrQz;
  QMenu *N1 = nullptr;
  QMenu *N2 = nullptr;
  QMenu *N3 = nullptr;
  QAction *N4 = nullptr;
  QAction *GPS1 = nullptr;
  QAction *N5 = nullptr;
  QLabel *pSn;
  QLabel *pFw;
  QLabel *Label4;
  QAction *N6 = nullptr;
  QAction *XK3181 = nullptr;
  QAction *N2061 = nullptr;
  QAction *ATZTank1 = nullptr;
  QLineEdit *edProtocol;
  QAction *N7 = nullptr;
  QAction *DigiDevice1 = nullptr;
  QAction *A12ESS1 = nullptr;
  QAction *RITENVES1 = nullptr;
  QAction *PMS613New1 = nullptr;
  QAction *N91 = nullptr;
  QAction *DINGE1 = nullptr;
  QAction *CAS5010A1 = nullptr;
  QAction *N41 = nullptr;
  QAction *EVAPRO1 = nullptr;
  QCheckBox *cbFixIB;
  QAction *BarCode1 = nullptr;
  QAction *N11 = nullptr;
  QAction *NVT1 = nullptr;
  QAction *N92 = nullptr;
  QAction *N8 = nullptr;
  QAction *DG4001 = nullptr;
  QAction *XK3118K51 = nullptr;
  QAction *SMARTF11 = nullptr;
  QAction *N9 = nullptr;
  QAction *MIDDLE1 = nullptr;

  // Event handlers.
  void FormShow();
  void Button1Click();
  void BitBtn2Click();
  void ProtocolSelectClick(QAction *item);
  void REDbgKeyPress(char16_t &key); // the character a key types (WindowKeys.h)

  // Shows the protocol that the adapter reports, when the catalogue knows it
  // by the whole number; otherwise changes nothing.
  void ApplyReportedProtocol(std::uint32_t reported, std::uint8_t &protocolId);
  void ApplyReportedProtocol(std::uint32_t reported);

  // Routes a native window message: the device-change message goes to
  // WMDeviceChange and is consumed; anything else is left to Qt.
  static constexpr unsigned kDeviceChangeMessage = 537;
  bool Dispatch(unsigned message);
  virtual void WMDeviceChange();

  // Connection state: the latest opening succeeded; the configuration read
  // has been started for the open adapter.
  bool AdapterOpen = false;
  bool ConfigLoaded = false;

  // What the device connection asks of the window. A read that got no answer
  // at all is said in the console.
  void AppendConsoleLine(const std::string &line) override;
  void ReadConfiguration() override;
  void AdapterOpened(const std::string &name) override;

  // The journal of the window's reads and Saves (WindowJournal.h).
  WindowJournal &Journal() { return *m_journal; }

  // The console's words for what an exchange found.
  static const QString kNoAnswer;     // a read got no answer to any query
  static const QString kNotConfirmed; // the save was not answered with 1
  static const QString kDiffers;      // then each key: written, read back

signals:
  // The show handler has run to its end (the window connects to its adapter
  // once it has been drawn).
  void ShowHandled();

protected:
  void showEvent(QShowEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;

private:
  void WatchDevices();
  void HandleShow();
  ReadBack ReadAndSay();
  void ShowProtocolName(const QString &name);

  // A show waits for the window's first paint, or for this bound where the
  // window system never exposes it (started minimised).
  static constexpr int kDrawBoundMs = 5000;
  bool m_showPending = false;
  QTimer m_drawBound;

  Ui::TForm1 *ui;
  WindowControls m_controls{*this};
  std::unique_ptr<WindowJournal> m_journal;
#ifndef _WIN32
  std::unique_ptr<DeviceWatch> m_deviceWatch; // Linux stand-in for message 537
#endif
};

extern TForm1 *Form1; // the one main window
