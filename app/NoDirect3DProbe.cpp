// Qt's Windows platform plugin asks Direct3D 9 for the graphics adapter when
// it creates the first top-level window, so as to move OpenGL windows to the
// screen that one multi-GPU set-up wants them on. This Qt is built without
// OpenGL, so the answer is never used, yet asking starts the Direct3D 9
// driver (under Wine an OpenGL context: 100 ms and more) before the window's
// first frame. The plugin is linked in statically and calls this definition,
// not the DLL's: it reports no Direct3D 9, as a machine without it would, and
// the window goes where the system places it, as it does on any other machine.
#include <windows.h>

extern "C" void *WINAPI Direct3DCreate9(UINT) { return nullptr; }
