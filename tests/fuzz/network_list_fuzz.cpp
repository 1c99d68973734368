// A line of the list of network adapters (ParseListLine, and through it
// ParseNetworkUrl): what it takes is written back the same (ListLine), and
// holds nothing that the TLS library's or gensio's syntax would read: no
// blank, control or 8-bit byte, none of , ( ) " \ in the address or a path.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "network_list.h"

namespace {

bool Plain(std::string_view text) {
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || std::string_view(",()\"\\").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto adapter = qzusb::ParseListLine(line, why);
  if (!adapter) return 0;
  FUZZ_CHECK(why.empty());
  FUZZ_CHECK(qzusb::IsNetworkAdapterName(adapter->name));
  FUZZ_CHECK(adapter->address.port >= 1);
  FUZZ_CHECK(Plain(adapter->address.host) && Plain(adapter->ca) && Plain(adapter->cert) && Plain(adapter->key));
  FUZZ_CHECK(adapter->address.tls == !adapter->ca.empty());
  FUZZ_CHECK(adapter->cert.empty() == adapter->key.empty());

  const auto again = qzusb::ParseListLine(qzusb::ListLine(*adapter), why);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->name == adapter->name && again->address.Url() == adapter->address.Url());
  FUZZ_CHECK(again->ca == adapter->ca && again->cert == adapter->cert && again->key == adapter->key);
  const auto address = qzusb::ParseNetworkUrl(adapter->address.Url(), why);
  FUZZ_CHECK(address && address->Url() == adapter->address.Url());
  return 0;
}
