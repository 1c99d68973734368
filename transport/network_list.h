// network_list.h - adapters behind a serial server on the network: their
// addresses, and the per-user list that names them. Shared by libQZUSB.so,
// which lists and opens them, and zemo-ctl, which adds them (attach) and
// removes them (detach).
//
// An address is a URL, checked here and nowhere else:
//   rfc2217://HOST:PORT      RFC 2217 (telnet, with the serial line's settings)
//   tcp://HOST:PORT          raw TCP (the server holds the line's settings)
//   rfc2217+tls://HOST:PORT, tcp+tls://HOST:PORT   the same over TLS
// HOST is a DNS name, a dotted IPv4 address or an IPv6 address in brackets;
// PORT 1 to 65535. Nothing else: no user name, password, path, query,
// fragment, percent-encoding, blank, control or non-ASCII byte.
//
// The list is a text file, one adapter a line, "NAME URL" and, for TLS,
// "ca=FILE" (the certificate authority the server's certificate must be
// signed by) and optionally "cert=FILE key=FILE" (a client certificate);
// FILEs are absolute paths. Lines starting with "#" and blank lines are
// kept as they are. It is read at every listing, and used only when it is a
// regular file of the user's (or root's), reached through no symbolic link,
// that no one else may change, in a folder no one else may change, at most
// kMaxListBytes long.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qzusb {

enum class SerialProtocol { kRfc2217, kRawTcp };

struct NetworkAddress {
  SerialProtocol protocol = SerialProtocol::kRfc2217;
  bool tls = false;
  std::string host;  // a DNS name in lower case, or an IP address without brackets
  std::uint16_t port = 0;

  std::string Url() const;  // the canonical form
  std::string HostPort() const;  // "host:port", "[v6]:port"
};

// The address `url` stands for, or nothing and `why` says what is wrong.
std::optional<NetworkAddress> ParseNetworkUrl(const std::string& url, std::string& why);

// True when `text` is meant as a URL rather than a device path.
bool LooksLikeUrl(const std::string& text);

// A name that a network adapter may have in the list: 1 to 21 bytes of
// letters, digits, ".", "_", "+" and "-", not starting with "." or "-".
bool IsNetworkAdapterName(const std::string& name);

struct NetworkAdapter {
  std::string name;
  NetworkAddress address;
  std::string ca, cert, key;  // absolute paths; ca with TLS only, cert and key together
};

// One list line for `adapter`, without its line end.
std::string ListLine(const NetworkAdapter& adapter);

// The adapter a list line names; nothing for a comment or a blank line, or
// with `why` set for a line that is refused.
std::optional<NetworkAdapter> ParseListLine(const std::string& line, std::string& why);

// Why a TLS option's value (a path) is refused, or empty: it must be an
// absolute path of letters, digits and "/._+-@" only (other characters
// would be read as syntax on their way to the TLS library).
std::string TlsPathProblem(const std::string& path);

// Why the file `path` may not be used as a certificate (or, with `secret`,
// as a private key), naming it; empty when it may. A regular file of the
// user's or root's, no symbolic link, at most kMaxTlsFileBytes, that no one
// else may change, in a folder no one else may change; a key one that no
// one else may read either.
std::string TlsFileProblem(const std::string& path, bool secret);

constexpr std::size_t kMaxListBytes = 64 * 1024;
constexpr long kMaxTlsFileBytes = 1024 * 1024;

// $QZUSB_NETWORK_ADAPTERS if set (for tests, and attach's trial), else
// $XDG_CONFIG_HOME/zemo/network-adapters, else
// ~/.config/zemo/network-adapters.
std::string NetworkListPath();

struct NetworkList {
  std::vector<std::string> lines;         // as read, for rewriting
  std::vector<NetworkAdapter> adapters;   // the usable lines, in order; a name only once
  std::vector<std::string> problems;      // the file refused, or "FILE line N: ...", for the user
};

// Reads and checks the list at `path`. A missing file is an empty list.
NetworkList ReadNetworkList(const std::string& path = NetworkListPath());

// The adapter `name` in the list, if it has one.
std::optional<NetworkAdapter> FindNetworkAdapter(const std::string& name);

}  // namespace qzusb
