// ZEMO: the process entry.
#include <cstdio>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "Application.h"
#include "FirstFrame.h"
#include "ZEMOConf.h"
#include "zemo_version.h"

namespace {

constexpr const char *kHelp = R"(Usage: zemo-conf [--help] [--version]
Configures a ZEMO interface adapter in a window: reads its configuration
(serial number, firmware, the external interface, the link to the QZ host,
the peripheral protocol), lets you change it or pick a peripheral's preset
from the protocol menu, saves it to the adapter and reads it back, and
offers a service console for raw commands.

It opens the first adapter attached: a link in $QZUSB_DEVICE_DIR, else
$XDG_RUNTIME_DIR/qzusb (else /tmp/qzusb-<uid>), or in /dev/qzusb. A real
adapter is made known with `zemo-ctl attach DEVICE` or the udev rule of
`zemo-ctl udev-rule DEVICE`; zemo-sim plays a virtual one. An adapter
plugged in later is read when it appears, until one has been read.

Each read of an adapter and each Save is recorded in the journal that
$ZEMO_JOURNAL names: unset, $XDG_DATA_HOME/zemo/journal.sqlite3; off, none;
a file; or a postgresql:// connection string for a team. `zemo-ctl history`
shows it. A journal that cannot be written adds a console line, and the work
on the adapter goes on.

  --help     show this text
  --version  show the version
)";

} // namespace

int main(int argc, char **argv) {
  // Answered before the application object exists: it needs a display.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(std::strcmp(argv[1], "--help") == 0 ? kHelp : "zemo-conf " ZEMO_VERSION_TEXT "\n", stdout);
    return 0;
  }
#ifdef __GLIBC__
  // One malloc arena for the whole process, set before Qt starts its
  // threads. glibc gives each thread that allocates an arena of its own,
  // which keeps the pages its thread freed: the journal's thread, which
  // allocates while it opens the journal and appends and then waits, would
  // hold some 100 KiB that way, Qt's X and D-Bus threads some 40 KiB each.
  // The window's threads allocate seldom, so they hardly ever wait for one
  // another's lock.
  mallopt(M_ARENA_MAX, 1);
#endif
  TApplication application(argc, argv); // Initialize
  try {
    // The taskbar button belongs to the main window: a Qt top-level widget
    // owns its own, so MainFormOnTaskBar needs no call.
    TForm1 form;         // CreateForm: built from the form resource, hidden
    Form1 = &form;
    // Only when the start-up benchmark asks: the first frame, then the first
    // one after the show handler has read the adapter.
    FirstFrameReport::Watch(form);
    QObject::connect(&form, &TForm1::ShowHandled, &form, [&form] {
      FirstFrameReport::Watch(form, "configuration shown");
      form.update();
    });
    form.show();         // Run: the first show raises OnShow once drawn,
    application.exec();  // then the loop runs until the window closes
    Form1 = nullptr;
  } catch (...) {
    TApplication::ShowCurrentException();
  }
  return 0;
}
