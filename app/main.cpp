// ZEMO: the process entry.
#include "Application.h"
#include "FirstFrame.h"
#include "ZEMOConf.h"

int main(int argc, char **argv) {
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
