#pragma once

#include <QIcon>

// The window's two pictures, made from the XPM text built into the program
// (resources/*.xpm) rather than read as files: Qt reads a picture file by
// first loading every image-format plugin installed (GIF, ICO, JPEG and the
// JPEG library, about 210 KiB) to ask whether one of them claims the format,
// before its own XPM reader; drawn from the data, the pictures need none.
namespace Pictures {

QIcon Application(); // the window's icon
QIcon MenuButton();  // the protocol menu's button (BitBtn2)

} // namespace Pictures
