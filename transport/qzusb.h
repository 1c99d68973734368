/*
 * qzusb.h - the adapter's USB transport library: its eight entry points.
 *
 * On Windows the adapter maker ships QZUSB.dll; on Linux libQZUSB.so (this
 * directory) plays the same part over USB-serial ttys and pseudo-terminals.
 * The tool loads either at run time and reaches the adapter only through
 * these eight names, so this header is the contract between them.
 *
 * Conventions
 *  - Every entry point returns an int32_t: QZUSB_OK (0) for success, one of
 *    the QZUSB_E_* codes otherwise. The tool tests the result only when
 *    listing and opening.
 *  - Counts and handles are unsigned 32-bit. A handle is never 0; 0 means
 *    "no adapter".
 *  - The caller owns every buffer; the library writes only within the sizes
 *    it is given and keeps no pointer after a call returns.
 *  - On 32-bit Windows the entry points use the stdcall convention.
 *  - Calls block the calling thread; each is bounded by the time-outs.
 *    Calls on different handles may run on different threads at once; calls
 *    on one handle must not overlap.
 *  - A handle that is unknown or already closed gives QZUSB_E_HANDLE, checked
 *    before anything else: no argument is read or written.
 *  - Adapters are found by name in the device directories (device_dir.h):
 *    $QZUSB_DEVICE_DIR (else $XDG_RUNTIME_DIR/qzusb, else /tmp/qzusb-<uid>)
 *    and /dev/qzusb. Listing creates the first with mode 0700 if missing.
 *    An adapter is a link there to a terminal line (a tty or pseudo-terminal,
 *    not /dev/tty, /dev/console, /dev/ptmx or a virtual console /dev/tty0 to
 *    /dev/tty63) owned by the caller or root, and a link to a pseudo-terminal
 *    only while the zemo-sim that made it runs; anything else is neither
 *    listed nor opened.
 *  - Opening starts clean: what an earlier session left to read is discarded,
 *    with what follows until the line has been quiet for 20 ms after the
 *    opening (100 ms once something came), at most a second. The discard
 *    runs before the session's first read, write or purge, so time the caller
 *    spends between opening and its first transfer counts toward the quiet.
 *  - On Linux an adapter may also sit behind a serial server on the network
 *    (network_list.h): named in the user's list of network adapters
 *    ($XDG_CONFIG_HOME/zemo/network-adapters, one "NAME URL" a line), it is
 *    listed after every local adapter, and a name that a local adapter has
 *    is the local one's. Listing only reads the list: it never connects.
 *    Opening connects (RFC 2217 over telnet, or raw TCP; either over TLS,
 *    the server's certificate checked against the CA file the list names
 *    and against the host name) within 2 s, name resolution included, and
 *    sets the line to 115200 8N1 without flow control where RFC 2217 can
 *    say so; reads, writes and their time-outs are then as on a local port,
 *    answers whole at their ";". It is held exclusively among the user's
 *    programs on this machine, by its host and port. Debian's libgensio
 *    does the protocols; it is loaded at the first such opening.
 *  - Our QZUSB.dll for Windows (port_win32.cpp) finds adapters as COM ports
 *    instead: those QZUSB_PORTS names ("COM5;COM7"), else every COM port of
 *    HARDWARE\DEVICEMAP\SERIALCOMM, listed as "COM<n>" in number order;
 *    only such names are opened, exclusively among the library's users.
 *  - An adapter that vanishes while open (unplugged, zemo-sim stopped, its
 *    connection closed) makes reads give 0 bytes at once and writes fail,
 *    both with QZUSB_E_IO (QZUSB_E_HELD for a network adapter whose server
 *    closed at once, saying its port is in use); its handle stays valid
 *    until closed.
 *  - QZUSB_TRACE=1 in the environment logs every call, command and answer
 *    to stderr.
 */
#ifndef QZUSB_H
#define QZUSB_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QZUSB_CALL __stdcall
#else
#define QZUSB_CALL
#endif

#if defined(_WIN32)
#define QZUSB_EXPORT __declspec(dllexport)
#else
#define QZUSB_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The one device type the adapter answers to. */
#define QZUSB_DEVICE_TYPE 279

/* A list entry: bytes 0-3 the entry's index (little-endian), bytes 4-25 the
 * adapter's name, zero-terminated. WQ_OpenDevice takes the address of byte 4. */
#define QZUSB_ENTRY_SIZE 26
#define QZUSB_NAME_OFFSET 4
#define QZUSB_NAME_MAX 21 /* bytes of name before the terminator */

enum {
  QZUSB_OK = 0,
  QZUSB_E_TYPE = 1,    /* device type other than 279 */
  QZUSB_E_ARG = 2,     /* null pointer where an address is needed */
  QZUSB_E_NODEV = 3,   /* no such adapter (link gone, its target, or its zemo-sim) */
  QZUSB_E_NOTTY = 4,   /* the link does not lead to a terminal */
  QZUSB_E_BUSY = 5,    /* opened by someone else */
  QZUSB_E_ACCESS = 6,  /* not permitted */
  QZUSB_E_HANDLE = 7,  /* unknown or closed handle */
  QZUSB_E_IO = 8,      /* the adapter failed or vanished while open */
  QZUSB_E_TIMEOUT = 9, /* nothing arrived, or not everything went out, in time */
  QZUSB_E_NOMEM = 10,
  /* Network adapters only: */
  QZUSB_E_REFUSED = 11,   /* the server refused the connection (nothing listens there) */
  QZUSB_E_NOHOST = 12,    /* the host name does not resolve, or not within the bound */
  QZUSB_E_CERT = 13,      /* the server's certificate: not signed by the CA, expired, or not the host's */
  QZUSB_E_SETTINGS = 14,  /* an RFC 2217 server refused the line's settings */
  QZUSB_E_HELD = 15,      /* the server serves the port to another client (another machine) */
  QZUSB_E_NOSUPPORT = 16  /* libgensio (or libcrypto) cannot be loaded */
};

/* Lists attached adapters, in name order.
 * buffer null: *count receives the number attached.
 * buffer given: *count holds on entry how many entries fit; it receives the
 * number written, never more. Each entry written is filled whole, name
 * zero-padded; nothing beyond the written entries is touched.
 * QZUSB_E_TYPE (count untouched), QZUSB_E_ARG when count is null. */
typedef int32_t(QZUSB_CALL *WQ_GetListDevices_t)(int32_t type, void *buffer, uint32_t *count);

/* Opens the adapter whose name starts at `name` (byte 4 of a list entry;
 * at most 22 bytes are read): raw 8-bit, no echo, 115200 8N1, no flow
 * control, exclusive among the library's users, input left from earlier
 * sessions discarded. On success *handle receives a non-zero handle; on
 * failure it is left as it was. Default time-outs are 500 ms each way.
 * QZUSB_E_NODEV: no such name or its link leads nowhere; QZUSB_E_NOTTY: not
 * a terminal line; QZUSB_E_BUSY: open already (here or in another process);
 * QZUSB_E_ACCESS: not permitted, or the terminal is another user's. What is
 * refused is closed as it was found: no setting changed, no input discarded.
 * A network adapter: QZUSB_E_TIMEOUT when it is not open within 2 s (the
 * server silent, or its telnet or TLS negotiation unfinished), QZUSB_E_IO
 * when the server closed the connection, QZUSB_E_ACCESS for a TLS file
 * that others may change (network_list.h), and the network codes above. */
typedef int32_t(QZUSB_CALL *WQ_OpenDevice_t)(int32_t type, const char *name, uint32_t *handle);

/* Closes the adapter whose handle `*handle` holds and sets *handle to 0.
 * QZUSB_E_HANDLE (and *handle untouched) when it names no open adapter. */
typedef int32_t(QZUSB_CALL *WQ_CloseDevice_t)(uint32_t *handle);

/* Returns what is waiting, up to `max` bytes, waiting at most the read
 * time-out for the first byte. *received is the number placed in buffer.
 * QZUSB_E_TIMEOUT when nothing came, QZUSB_E_IO when the adapter is gone. */
typedef int32_t(QZUSB_CALL *WQ_Read_t)(uint32_t handle, void *buffer, uint32_t max, uint32_t *received);

/* Waits up to the read time-out for the first byte, then returns the whole
 * answer as soon as it is in: once its ";" has arrived, or once `max` bytes
 * have (what does not fit stays for the next read). A pause inside an answer
 * does not end it, and there is no fixed sleep: a prompt answer returns as
 * soon as its ";" is in. Every answer of the adapter ends with ";", and a
 * piece of one reads as a wrong value ("#ADRRS485QZ=7" of
 * "#ADRRS485QZ=77;"): an answer whose ";" has not come one more read time-out
 * after its first byte, or whose adapter vanishes before it, is dropped, as
 * if nothing had come (QZUSB_TRACE=1 names its bytes; the buffer may hold
 * them beyond *received).
 * QZUSB_E_TIMEOUT when no whole answer came, QZUSB_E_IO when the adapter is
 * gone (at once, 0 bytes). */
typedef int32_t(QZUSB_CALL *WQ_ReadNotTimeOut_t)(uint32_t handle, void *buffer, uint32_t max, uint32_t *received);

/* Writes all `length` bytes within the write time-out; *written receives how
 * many went out. QZUSB_E_TIMEOUT when not all went out in time, QZUSB_E_IO
 * when the adapter is gone. */
typedef int32_t(QZUSB_CALL *WQ_Write_t)(uint32_t handle, const void *data, uint32_t length, uint32_t *written);

/* Discards pending input and output. */
typedef int32_t(QZUSB_CALL *WQ_Purge_t)(uint32_t handle);

/* Sets the read and write time-outs in milliseconds. A read time-out bounds
 * the wait for the first byte of an answer (and WQ_ReadNotTimeOut's wait for
 * the rest); a write time-out the wait for room to send. 0 means "do not
 * wait". */
typedef int32_t(QZUSB_CALL *WQ_SetTimeouts_t)(uint32_t handle, uint32_t read_ms, uint32_t write_ms);

#ifdef QZUSB_BUILDING_LIBRARY
QZUSB_EXPORT int32_t QZUSB_CALL WQ_GetListDevices(int32_t type, void *buffer, uint32_t *count);
QZUSB_EXPORT int32_t QZUSB_CALL WQ_OpenDevice(int32_t type, const char *name, uint32_t *handle);
QZUSB_EXPORT int32_t QZUSB_CALL WQ_CloseDevice(uint32_t *handle);
QZUSB_EXPORT int32_t QZUSB_CALL WQ_Read(uint32_t handle, void *buffer, uint32_t max, uint32_t *received);
QZUSB_EXPORT int32_t QZUSB_CALL WQ_ReadNotTimeOut(uint32_t handle, void *buffer, uint32_t max, uint32_t *received);
QZUSB_EXPORT int32_t QZUSB_CALL WQ_Write(uint32_t handle, const void *data, uint32_t length, uint32_t *written);
QZUSB_EXPORT int32_t QZUSB_CALL WQ_Purge(uint32_t handle);
QZUSB_EXPORT int32_t QZUSB_CALL WQ_SetTimeouts(uint32_t handle, uint32_t read_ms, uint32_t write_ms);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QZUSB_H */
