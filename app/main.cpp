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
    FirstFrameReport::Watch(form); // only when the start-up benchmark asks
    form.show();         // Run: the first show raises OnShow,
    application.exec();  // then the loop runs until the window closes
    Form1 = nullptr;
  } catch (...) {
    TApplication::ShowCurrentException();
  }
  return 0;
}
