#pragma once
// The transport library as the tool binds it: its module handle, the table of
// its eight entry points and the handle of the open adapter. Set once, never
// released: the library stays loaded and the adapter open until the process
// ends.

#include <cstdint>

#include "OwnLibrary.h"
#include "qzusb.h"

struct TransportEntryPoints {
  WQ_GetListDevices_t WQ_GetListDevices = nullptr;
  WQ_OpenDevice_t WQ_OpenDevice = nullptr;
  WQ_CloseDevice_t WQ_CloseDevice = nullptr;
  WQ_Read_t WQ_Read = nullptr;
  WQ_ReadNotTimeOut_t WQ_ReadNotTimeOut = nullptr;
  WQ_Write_t WQ_Write = nullptr;
  WQ_Purge_t WQ_Purge = nullptr;
  WQ_SetTimeouts_t WQ_SetTimeouts = nullptr;
};


extern ModuleHandle TransportLibrary;  // null until binding succeeds
extern TransportEntryPoints Transport; // filled by binding
extern uint32_t DeviceHandle;          // 0 until an adapter has been opened

// Loads the transport library and looks up its eight names in a fixed order.
// At the first name missing the library is released and null returned.
// Linux: libQZUSB.so beside the executable, else the dynamic linker's
// search (LD_LIBRARY_PATH, its cache, the system directories). Windows:
// QZUSB.dll by the system's search order without the current directory: the
// application's folder, the system folders, the Windows folder, then PATH.
ModuleHandle BindTransportLibrary();

// Looks up the eight names in a loaded library, in the binding order, into
// `table`; false at the first name missing, leaving the rest unlooked-up.
bool FindEntryPoints(ModuleHandle library, TransportEntryPoints &table);
