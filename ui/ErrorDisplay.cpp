/*
 * Turns a message or the exception in hand into a modal error box, whose own event loop runs until
 * the user closes it.
 */
#include "ErrorDisplay.h"

#include <QApplication>
#include <exception>

#include "zemo_version.h"

QString ErrorDisplay::Title() { return QStringLiteral(ZEMO_PRODUCT_NAME); }

void ErrorDisplay::ShowException(const QString &message) {
  QString text = message;
  if (!text.isEmpty() && !text.endsWith(QLatin1Char('.')))
    text += QLatin1Char('.');
  MessageBox(text, Title(), QMessageBox::Critical);
}

void ErrorDisplay::MessageBox(const QString &text, const QString &caption, QMessageBox::Icon icon) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

void ErrorDisplay::ShowCurrentException() noexcept {
  try {
    try {
      // Rethrown only to learn its type; with no exception in hand, a bare throw would end the
      // program.
      throw;
    } catch (const std::exception &error) {
      ShowException(QString::fromUtf8(error.what()));
    } catch (...) {
      // No text to be had here, so the message stays empty.
      ShowException(QString());
    }
  } catch (...) {
    // The box itself failed (no memory left): nothing more can be shown.
  }
}
