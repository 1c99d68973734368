/*
 * Loads two shared libraries at run time, fills one table of function pointers from them, and
 * builds the string that describes a connection's layers. The first LoadGensio call runs Load;
 * later calls only read the outcome it left in Table and Missing. An empty Missing means that
 * every pointer in the table is set, so the table is handed out only then. GensioStack uses none
 * of this state.
 */
#include "gensio_library.h"

#include <dlfcn.h>

#include <mutex>

#include "network_list.h"

namespace qzusb {
namespace {

// The run-time names of Debian 12's libgensio4 and libssl3 packages.
constexpr const char* kGensio = "libgensio.so.4";
constexpr const char* kCrypto = "libcrypto.so.3";

struct Symbol {
  const char* library;
  const char* name;
  // Points at the table's own field, so storing the looked-up address fills the table.
  void** address;
};

GensioLibrary Table;
std::string Missing;

void Load() {
  GensioLibrary& t = Table;
  const Symbol symbols[] = {
      {kGensio, "gensio_default_os_hnd", reinterpret_cast<void**>(&t.default_os_hnd)},
      {kGensio, "str_to_gensio", reinterpret_cast<void**>(&t.str_to_gensio)},
      {kGensio, "gensio_open", reinterpret_cast<void**>(&t.open)},
      {kGensio, "gensio_close", reinterpret_cast<void**>(&t.close)},
      {kGensio, "gensio_free", reinterpret_cast<void**>(&t.free)},
      {kGensio, "gensio_write", reinterpret_cast<void**>(&t.write)},
      {kGensio, "gensio_set_read_callback_enable", reinterpret_cast<void**>(&t.set_read_callback_enable)},
      {kGensio, "gensio_set_write_callback_enable", reinterpret_cast<void**>(&t.set_write_callback_enable)},
      {kGensio, "gensio_control", reinterpret_cast<void**>(&t.control)},
      {kGensio, "gensio_err_to_str", reinterpret_cast<void**>(&t.err_to_str)},
      {kGensio, "gensio_to_sergensio", reinterpret_cast<void**>(&t.to_sergensio)},
      {kGensio, "sergensio_baud", reinterpret_cast<void**>(&t.baud)},
      {kGensio, "sergensio_datasize", reinterpret_cast<void**>(&t.datasize)},
      {kGensio, "sergensio_parity", reinterpret_cast<void**>(&t.parity)},
      {kGensio, "sergensio_stopbits", reinterpret_cast<void**>(&t.stopbits)},
      {kGensio, "sergensio_flowcontrol", reinterpret_cast<void**>(&t.flowcontrol)},
      {kGensio, "sergensio_flush", reinterpret_cast<void**>(&t.flush)},
      {kCrypto, "BIO_new_mem_buf", reinterpret_cast<void**>(&t.bio_new_mem_buf)},
      {kCrypto, "PEM_read_bio_X509", reinterpret_cast<void**>(&t.pem_read_bio_x509)},
      {kCrypto, "X509_check_host", reinterpret_cast<void**>(&t.x509_check_host)},
      {kCrypto, "X509_check_ip_asc", reinterpret_cast<void**>(&t.x509_check_ip_asc)},
      {kCrypto, "X509_free", reinterpret_cast<void**>(&t.x509_free)},
      {kCrypto, "BIO_free", reinterpret_cast<void**>(&t.bio_free)},
  };
  // By their run-time names, from the system's library directories: they
  // stay loaded for the life of the process.
  void* gensio = dlopen(kGensio, RTLD_NOW | RTLD_LOCAL);
  // Not tried when libgensio failed, so the message below names the first library that is absent.
  void* crypto = gensio ? dlopen(kCrypto, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!gensio || !crypto) {
    Missing = std::string(gensio ? kCrypto : kGensio) + " cannot be loaded (is Debian's " +
              (gensio ? "libssl3" : "libgensio4") + " package installed?)";
    return;
  }
  // The rows hold the kGensio pointer itself, so comparing addresses is enough to pick the handle.
  for (const Symbol& symbol : symbols) {
    *symbol.address = dlsym(symbol.library == kGensio ? gensio : crypto, symbol.name);
    // Fields filled before a missing symbol stay set, but LoadGensio then returns null.
    if (!*symbol.address) {
      Missing = std::string(symbol.library) + " has no " + symbol.name;
      return;
    }
  }
}

}  // namespace

const GensioLibrary* LoadGensio(std::string& why) {
  static std::once_flag once;
  // Callers arriving during Load wait here, so both globals can be read afterwards without a lock.
  // A failure is final too: later calls give the same reason and do not retry.
  std::call_once(once, Load);
  why = Missing;
  return Missing.empty() ? &Table : nullptr;
}

// The gensio stack for `adapter` at `addresses`: gensio's own string
// syntax, which the checks of network_list.h keep every part of plain.
std::string GensioStack(const NetworkAdapter& adapter, const std::string& addresses) {
  // Built from the innermost layer outwards, each new one put in front: RFC 2217 over TLS gives
  // "telnet(rfc2217),ssl(CA=...),tcp(nodelay),ADDRESSES".
  std::string stack = "tcp(nodelay)," + addresses;
  if (adapter.address.tls) {
    std::string options = "CA=" + adapter.ca;
    // The key goes in only together with a client certificate.
    if (!adapter.cert.empty()) options += ",cert=" + adapter.cert + ",key=" + adapter.key;
    stack = "ssl(" + options + ")," + stack;
  }
  if (adapter.address.protocol == SerialProtocol::kRfc2217) stack = "telnet(rfc2217)," + stack;
  return stack;
}

}  // namespace qzusb
