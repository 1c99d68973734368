// gensio_library.h - Debian's libgensio (telnet, RFC 2217, TLS and TCP) and
// the part of libcrypto that checks a certificate's host name, loaded by
// libQZUSB.so only when a network adapter is first opened: a program that
// opens local adapters alone never loads them (nor OpenSSL, nor the
// libraries libgensio brings).
#pragma once

#include <gensio/gensio.h>
#include <gensio/sergensio.h>

#include <string>

namespace qzusb {

struct GensioLibrary {
  int (*default_os_hnd)(int wake_sig, struct gensio_os_funcs** o);
  int (*str_to_gensio)(const char* str, struct gensio_os_funcs* o, gensio_event cb, void* user_data,
                       struct gensio** io);
  int (*open)(struct gensio* io, gensio_done_err open_done, void* open_data);
  int (*close)(struct gensio* io, gensio_done close_done, void* close_data);
  void (*free)(struct gensio* io);
  int (*write)(struct gensio* io, gensiods* count, const void* buf, gensiods buflen, const char* const* auxdata);
  void (*set_read_callback_enable)(struct gensio* io, bool enabled);
  void (*set_write_callback_enable)(struct gensio* io, bool enabled);
  int (*control)(struct gensio* io, int depth, bool get, unsigned int option, char* data, gensiods* datalen);
  const char* (*err_to_str)(int err);
  struct sergensio* (*to_sergensio)(struct gensio* io);
  int (*baud)(struct sergensio* sio, unsigned int baud, sergensio_done done, void* cb_data);
  int (*datasize)(struct sergensio* sio, unsigned int datasize, sergensio_done done, void* cb_data);
  int (*parity)(struct sergensio* sio, unsigned int parity, sergensio_done done, void* cb_data);
  int (*stopbits)(struct sergensio* sio, unsigned int stopbits, sergensio_done done, void* cb_data);
  int (*flowcontrol)(struct sergensio* sio, unsigned int flowcontrol, sergensio_done done, void* cb_data);
  int (*flush)(struct sergensio* sio, unsigned int val);

  // libcrypto: the server's certificate (PEM, as gensio gives it) against
  // the host name or address it was reached by.
  void* (*bio_new_mem_buf)(const void* buf, int len);
  void* (*pem_read_bio_x509)(void* bio, void** x, void* cb, void* u);
  int (*x509_check_host)(void* x, const char* name, std::size_t namelen, unsigned int flags, char** peername);
  int (*x509_check_ip_asc)(void* x, const char* address, unsigned int flags);
  void (*x509_free)(void* x);
  int (*bio_free)(void* bio);
};

struct NetworkAdapter;

// The gensio stack for `adapter` at `addresses` ("ipv4,ADDRESS,PORT,..."):
// gensio's own string syntax, which the checks of network_list.h keep every
// part of plain.
std::string GensioStack(const NetworkAdapter& adapter, const std::string& addresses);

// The library, loaded at the first call; null when it cannot be, and `why`
// says which file is missing.
const GensioLibrary* LoadGensio(std::string& why);

}  // namespace qzusb
