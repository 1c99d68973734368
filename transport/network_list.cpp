/*
 * Turns adapter URLs and list lines into checked structures, writes them back as text, and loads
 * the user's list from disk. Text flows one way through layers: ReadNetworkList splits the file
 * and hands each line to ParseListLine, which has ParseNetworkUrl check the address and
 * TlsPathProblem the file options. A parser reports failure through `why`, cleared on entry, so an
 * empty result with an empty `why` means there was nothing to parse, not an error. No state is
 * kept between calls, and FindNetworkAdapter reads the file afresh each time.
 */
#include "network_list.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "device_dir.h"
#include "unique_fd.h"

namespace qzusb {
namespace {

// One accepted URL scheme. `name` must be in lower case, because the scheme is lowered before it
// is compared. NetworkAddress::Url() builds the same spellings on its own, so a new row needs a
// matching change there.
struct Scheme {
  std::string_view name;
  SerialProtocol protocol;
  bool tls;
};
constexpr Scheme kSchemes[] = {
    {"rfc2217", SerialProtocol::kRfc2217, false},
    {"tcp", SerialProtocol::kRawTcp, false},
    {"rfc2217+tls", SerialProtocol::kRfc2217, true},
    {"tcp+tls", SerialProtocol::kRawTcp, true},
};

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS name of labels of letters, digits and "-" (not at a label's ends).
bool IsHostName(std::string_view host) {
  // The limit is tested before a final dot is dropped, so that dot counts towards the 253.
  if (host.empty() || host.size() > 253) return false;
  // One final dot is allowed, as in "host.example."; a second would leave an empty label, which is
  // refused below.
  if (host.back() == '.') host.remove_suffix(1);
  // `<=` lets the loop see an empty label at the very end: "a." (left from "a..") has its second
  // label at start 2, equal to the size. After a last label that isn't empty, start is size + 1
  // and the loop ends.
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiLetterOrDigit(c) || c == '-'; })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Sixteen bytes hold an IPv6 address, the larger of the two families. inet_pton stops at a NUL, so
// the caller must have refused control bytes first, as ParseNetworkUrl does.
bool IsAddress(int family, const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(family, text.c_str(), bytes) == 1;
}

// Changes A to Z only, whatever the locale; other bytes pass through.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An unset or relative HOME gives an empty string, which NetworkListPath takes as having no home
// folder.
std::string Home() {
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? home : "";
}

}  // namespace

std::string NetworkAddress::Url() const {
  std::string scheme = protocol == SerialProtocol::kRfc2217 ? "rfc2217" : "tcp";
  if (tls) scheme += "+tls";
  return scheme + "://" + HostPort();
}

std::string NetworkAddress::HostPort() const {
  // Only an IPv6 host can hold a colon, since names and IPv4 addresses are checked against it.
  // Host ::1 with port 2000 gives "[::1]:2000", which ParseNetworkUrl reads back.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool LooksLikeUrl(const std::string& text) { return text.find("://") != std::string::npos; }

std::optional<NetworkAddress> ParseNetworkUrl(const std::string& url, std::string& why) {
  why.clear();
  const std::size_t colon = url.find("://");
  const std::string scheme = Lower(url.substr(0, colon));
  const auto known = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                  [&](const Scheme& each) { return each.name == scheme; });
  // Without "://" the whole text was taken as the scheme, so a bare "tcp" would match the table;
  // testing `colon` refuses it and keeps `colon + 3` below meaningful.
  if (colon == std::string::npos || known == std::end(kSchemes)) {
    why = "the address must begin rfc2217://, tcp://, rfc2217+tls:// or tcp+tls://";
    return std::nullopt;
  }
  const std::string rest = url.substr(colon + 3);
  const auto bad = std::find_if(rest.begin(), rest.end(), [](char c) {
    // The cast makes bytes from 0x80 up compare as large values whether or not char is signed.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7f;
  });
  if (bad != rest.end()) {
    why = "a blank, control or non-ASCII byte has no place in an adapter's address";
  } else if (rest.find('@') != std::string::npos) {
    why = "a user name (or password) has no place in an adapter's address: the serial server asks for none, "
          "and a client certificate is given with --cert and --key";
  } else if (rest.find_first_of("/?#") != std::string::npos) {
    why = "an adapter's address ends with its port: no path, query or fragment";
  } else if (rest.find('%') != std::string::npos) {
    why = "percent-encoding has no place in an adapter's address";
  }
  if (!why.empty()) return std::nullopt;

  NetworkAddress address{known->protocol, known->tls, {}, 0};
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    address.host = close == std::string::npos ? "" : rest.substr(1, close - 1);
    // For "[::1]:2000", close is 4, the host is "::1" and the byte at 5 must be ":". When "]"
    // comes last, the comparison is with an empty string and fails, so `close + 2` below is never
    // past the end.
    if (close == std::string::npos || !IsAddress(AF_INET6, address.host) || rest.compare(close + 1, 1, ":") != 0) {
      why = "an IPv6 address is given in brackets, then \":\" and the port: [::1]:2000";
      return std::nullopt;
    }
    port = rest.substr(close + 2);
  } else {
    // Splitting at the last colon turns an unbracketed "::1:2000" into host "::1", which fails
    // both host checks and gets the message about brackets.
    const std::size_t last = rest.rfind(':');
    address.host = Lower(rest.substr(0, last));
    port = last == std::string::npos ? "" : rest.substr(last + 1);
    if (last == std::string::npos || address.host.empty()) {
      why = "the address needs a host and a port: HOST:PORT";
      return std::nullopt;
    }
    if (!IsAddress(AF_INET, address.host) && !IsHostName(address.host)) {
      why = address.host + " is neither a host name nor an IPv4 address (an IPv6 address goes in brackets)";
      return std::nullopt;
    }
  }
  // Digits only, because strtol would also take a sign or leading blanks; five at most, so the
  // value fits a long. Text that fails becomes 0 and is refused with the range: 65535 passes,
  // 65536 does not.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long number = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
  if (number < 1 || number > 65535) {
    why = "the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(number);
  return address;
}

// The allowed bytes include no blank and no "#", so a name stays one word of a list line and can't
// turn that line into a comment.
bool IsNetworkAdapterName(const std::string& name) {
  return IsValidAdapterName(name) && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
           return IsAsciiLetterOrDigit(c) || c == '.' || c == '_' || c == '+' || c == '-';
         });
}

// Nothing is checked here: the fields must already keep ParseListLine's rules for the line to be
// read back. A key without a certificate would be left out.
std::string ListLine(const NetworkAdapter& adapter) {
  std::string line = adapter.name + " " + adapter.address.Url();
  if (!adapter.ca.empty()) line += " ca=" + adapter.ca;
  if (!adapter.cert.empty()) line += " cert=" + adapter.cert + " key=" + adapter.key;
  return line;
}

std::optional<NetworkAdapter> ParseListLine(const std::string& line, std::string& why) {
  why.clear();
  std::vector<std::string> words;
  for (std::size_t at = 0; at < line.size();) {
    // "\r" counts as a blank, so a line ending in CR LF parses like any other.
    const std::size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  // `why` is still empty here, which tells the caller that the line is to be skipped, not
  // reported. Only a "#" opening the first word makes a comment; a later one is read as an option
  // and refused.
  if (words.empty() || words[0][0] == '#') return std::nullopt;
  NetworkAdapter adapter;
  adapter.name = words[0];
  if (!IsNetworkAdapterName(adapter.name)) {
    why = "NAME must be 1 to 21 letters, digits, '.', '_', '+' or '-', not starting with '.' or '-'";
    return std::nullopt;
  }
  const auto address = words.size() < 2 ? std::nullopt : ParseNetworkUrl(words[1], why);
  if (!address) {
    // ParseNetworkUrl gives a reason whenever it fails, so an empty `why` means the line had no
    // second word.
    if (why.empty()) why = "NAME is followed by the adapter's address, such as rfc2217://HOST:PORT";
    return std::nullopt;
  }
  adapter.address = *address;
  for (std::size_t i = 2; i < words.size() && why.empty(); ++i) {
    const std::string& word = words[i];
    const std::size_t equals = word.find('=');
    // A word without "=" becomes a key with an empty value, so a bare "ca" is refused by
    // TlsPathProblem.
    const std::string key = word.substr(0, equals), value = equals == std::string::npos ? "" : word.substr(equals + 1);
    std::string* slot = key == "ca" ? &adapter.ca : key == "cert" ? &adapter.cert : key == "key" ? &adapter.key : nullptr;
    // A filled slot means the option was given before: an empty value is refused at once and ends
    // the loop, so it can't pass for a slot not yet set.
    if (!slot || !slot->empty()) {
      why = "unknown or repeated option " + word + " (ca=FILE, cert=FILE and key=FILE are known)";
    } else {
      why = TlsPathProblem(value);
      *slot = value;
    }
  }
  if (why.empty() && adapter.address.tls && adapter.ca.empty()) {
    why = "a TLS address needs the certificate authority that signed the server's certificate (ca=FILE in the "
          "list, --ca FILE to zemo-ctl attach)";
  } else if (why.empty() && !adapter.address.tls && !(adapter.ca + adapter.cert + adapter.key).empty()) {
    why = "certificate and key files (ca=, cert=, key=; --ca, --cert, --key) are for TLS addresses "
          "(rfc2217+tls://, tcp+tls://)";
  } else if (why.empty() && adapter.cert.empty() != adapter.key.empty()) {
    why = "a client certificate comes with its key (cert= and key=; --cert and --key)";
  }
  if (!why.empty()) return std::nullopt;
  return adapter;
}

// Judges the text alone and never touches the file system, so a list line can parse while its
// files are absent; TlsFileProblem looks at the file itself.
std::string TlsPathProblem(const std::string& path) {
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return IsAsciiLetterOrDigit(c) || std::string_view("/._+-@").find(c) != std::string_view::npos;
  });
  if (path.empty() || path[0] != '/') return "a certificate or key file is named by its absolute path";
  if (!plain) return path + ": a certificate or key file's path may hold only letters, digits and / . _ + - @";
  return {};
}

std::string TlsFileProblem(const std::string& path, bool secret) {
  if (std::string why = TlsPathProblem(path); !why.empty()) return why;
  struct stat st {};
  // lstat describes a symbolic link itself, not its target, so the check that follows sees the
  // link.
  if (lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (std::string why = UntrustedFileReason(path, st, kMaxTlsFileBytes); !why.empty()) return why;
  // Any group or other permission bit refuses a key: mode 0640 leaves 0040 after the mask, while
  // 0600 leaves 0.
  if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return path + " is a private key that others may read (mode " + ModeText(st) + "): chmod 600 it";
  }
  return {};
}

std::string NetworkListPath() {
  // This value is used as it stands, even when relative, unlike the two folders below, which must
  // be absolute.
  if (const char* path = std::getenv("QZUSB_NETWORK_ADAPTERS"); path && *path) return path;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string base = config && config[0] == '/' ? config : Home().empty() ? "" : Home() + "/.config";
  // An empty path means no place for a list was found; ReadNetworkList answers it with an empty
  // list and no problem.
  return base.empty() ? "" : base + "/zemo/network-adapters";
}

NetworkList ReadNetworkList(const std::string& path) {
  NetworkList list;
  if (path.empty()) return list;
  // O_NOFOLLOW makes a symbolic link as the last part of the path fail to open, and O_NONBLOCK
  // keeps a FIFO from holding the caller until a writer comes. The fstat below then describes the
  // very file that is read, even if the path is replaced meanwhile.
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file) {
    if (errno != ENOENT) list.problems.push_back("network adapters in " + path + " refused: " + std::strerror(errno));
    return list;
  }
  std::string why = fstat(file.get(), &st) != 0 ? std::string(std::strerror(errno))
                                               : UntrustedFileReason(path, st, static_cast<long>(kMaxListBytes));
  if (!why.empty()) {
    list.problems.push_back("network adapters in " + path + " refused: " + why);
    return list;
  }
  std::string text(kMaxListBytes + 1, '\0');
  std::size_t got = 0;
  // A read may return less than was asked, so reading goes on until the end, an error or a full
  // buffer.
  for (ssize_t n; got < text.size() && (n = read(file.get(), &text[got], text.size() - got)) > 0;) {
    got += static_cast<std::size_t>(n);
  }
  text.resize(std::min(got, kMaxListBytes));  // grown meanwhile: the rest waits for the next listing
  std::unordered_set<std::string> names;
  // With `<`, a final line end adds no empty line: "a\nb\n" gives two lines.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    // Every line is kept before it is judged, refused ones and comments included, so a rewrite
    // loses none; the count is also the line number in messages.
    list.lines.push_back(text.substr(start, end - start));
    start = end + 1;
    const auto adapter = ParseListLine(list.lines.back(), why);
    // The first usable line with a name wins. A line refused by ParseListLine does not reserve its
    // name, so a later correct one can still use it.
    if (adapter && !names.insert(adapter->name).second) why = adapter->name + " is named on an earlier line";
    if (!why.empty()) {
      list.problems.push_back(path + " line " + std::to_string(list.lines.size()) + ": " + why);
    } else if (adapter) {
      list.adapters.push_back(*adapter);
    }
  }
  return list;
}

std::optional<NetworkAdapter> FindNetworkAdapter(const std::string& name) {
  // Problems found in the list are dropped here: a name on a refused line is simply not found.
  for (NetworkAdapter& adapter : ReadNetworkList().adapters) {
    if (adapter.name == name) return adapter;
  }
  return std::nullopt;
}

}  // namespace qzusb
