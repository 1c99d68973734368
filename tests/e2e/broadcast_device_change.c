/* broadcast_device_change.exe PORT: what Windows tells every top-level window
 * when a serial port arrives, as window_wine.py needs it under Wine, which
 * says nothing when the device behind a COM port appears.
 *
 * The message is WM_DEVICECHANGE with DBT_DEVICEARRIVAL and a port's
 * broadcast header naming PORT (such as "COM5"), sent to every top-level
 * window of the desktop (HWND_BROADCAST), each in turn, and each waited for
 * until it has handled it: a window that reads an adapter meanwhile takes
 * up to about ten seconds. A window that hangs is passed over. Not
 * BroadcastSystemMessage: Wine 8's reports success and delivers nothing when
 * the message carries data (its last error is ERROR_MESSAGE_SYNC_ONLY).
 * Exit status 0 when the message went out, 1 when it did not, 2 on wrong
 * use. */
#include <windows.h>
#include <dbt.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_PORT_NAME 16 /* "COM255" and more: a bound, not the rule */
#define EACH_WINDOW_MS 30000

int main(int argc, char **argv) {
  if (argc != 2 || strlen(argv[1]) == 0 || strlen(argv[1]) > MAX_PORT_NAME) {
    fputs("usage: broadcast_device_change PORT\n", stderr);
    return 2;
  }
  /* The header ends in the port's name, as long as it is. */
  const size_t name_length = strlen(argv[1]) + 1;
  const size_t size = offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + name_length * sizeof(wchar_t);
  DEV_BROADCAST_PORT_W *port = calloc(1, size);
  if (!port)
    return 1;
  port->dbcp_size = (DWORD)size;
  port->dbcp_devicetype = DBT_DEVTYP_PORT;
  MultiByteToWideChar(CP_ACP, 0, argv[1], -1, port->dbcp_name, (int)name_length);

  DWORD_PTR answer = 0;
  const LRESULT sent = SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, (LPARAM)port,
                                           SMTO_ABORTIFHUNG, EACH_WINDOW_MS, &answer);
  free(port);
  if (!sent) {
    fprintf(stderr, "broadcast_device_change: not sent (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
