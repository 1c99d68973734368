#include "Application.h"

#include <QFont>
#include <QStyleFactory>

#include "Pictures.h"
#include "zemo_version.h"

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
  // The form is drawn in Tahoma; where it is missing, faces of similar width
  // keep every caption inside its control.
  QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans Condensed"),
                              QStringLiteral("DejaVu Sans")});
#ifndef _WIN32
  // The form is laid out for captions drawn on the group boxes' frames, as
  // the classic Windows style draws them; the native style does so on Windows.
  setStyle(QStyleFactory::create(QStringLiteral("Windows")));
#endif
  setApplicationName(QStringLiteral(ZEMO_PRODUCT_NAME));
  setApplicationVersion(QStringLiteral(ZEMO_VERSION_TEXT));
  setWindowIcon(Pictures::Application());
}
