#include "Pictures.h"

#include <QPixmap>

namespace {
// Each file is C: an array of the picture's lines, named after the file.
#include "resources/bitbtn2.xpm"
#include "resources/zemo.xpm"
} // namespace

namespace Pictures {

QIcon Application() { return QIcon(QPixmap(zemo)); }
QIcon MenuButton() { return QIcon(QPixmap(bitbtn2)); }

} // namespace Pictures
