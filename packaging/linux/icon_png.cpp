// Renders the window's icon (an XPM, the one the window itself shows) as the
// PNG files of the desktop icon theme: icon_png ICON.xpm OUTPUT_DIR SIZE...
// writes OUTPUT_DIR/SIZExSIZE/zemo-conf.png for each SIZE, scaled from the
// 32-pixel drawing without smoothing so its pixels stay sharp.
#include <QDir>
#include <QImage>
#include <cstdio>

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: icon_png ICON.xpm OUTPUT_DIR SIZE...\n");
    return 2;
  }
  const QImage icon(QString::fromLocal8Bit(argv[1]));
  if (icon.isNull()) {
    std::fprintf(stderr, "icon_png: cannot read %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    bool number = false;
    const int size = QString::fromLocal8Bit(argv[i]).toInt(&number);
    if (!number || size < 16 || size > 512) {
      std::fprintf(stderr, "icon_png: size %s is not from 16 to 512\n", argv[i]);
      return 2;
    }
    const QString folder = QStringLiteral("%1/%2x%2").arg(QString::fromLocal8Bit(argv[2])).arg(size);
    const QImage scaled = icon.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (!QDir().mkpath(folder) || !scaled.save(folder + QStringLiteral("/zemo-conf.png"), "PNG")) {
      std::fprintf(stderr, "icon_png: cannot write %s\n", qPrintable(folder));
      return 1;
    }
  }
  return 0;
}
