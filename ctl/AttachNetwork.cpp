// Attaching an adapter behind a serial server: tried through the transport
// library first, then written to the user's list of network adapters
// (network_list.h), which the library reads at every listing.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "Adapters.h"
#include "Attach.h"
#include "AttachSupport.h"
#include "Terminal.h"
#include "device_dir.h"
#include "network_list.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kListHeader =
    "# Network adapters of zemo-conf and zemo-ctl: one a line, NAME URL, and for TLS\n"
    "# ca=FILE (and cert=FILE key=FILE for a client certificate). zemo-ctl attach adds\n"
    "# a line, zemo-ctl detach removes one; lines may be edited by hand.\n";

// A TLS file as given on the command line, by its real absolute path, checked
// as the library checks it before every opening.
std::string TlsFile(const std::string &given, const char *option, bool secret) {
  if (given.empty())
    return {};
  char real[PATH_MAX];
  if (!realpath(given.c_str(), real))
    throw WrongUse(std::string(option) + " " + Escaped(given) + ": " + std::strerror(errno));
  if (const std::string why = qzusb::TlsFileProblem(real, secret); !why.empty())
    throw WrongUse(std::string(option) + " " + Escaped(given) + " refused: " + why);
  return real;
}

// The list's file, its folder made (mode 0700) if missing, and its lines;
// refused when it could not be read as the library reads it.
qzusb::NetworkList ListToChange(const std::string &path) {
  if (path.empty())
    throw AdapterUnavailable("no place for the list of network adapters: neither XDG_CONFIG_HOME nor HOME is set");
  const fs::path folder = fs::path(path).parent_path();
  std::error_code error;
  if (!fs::exists(folder, error)) {
    fs::create_directories(folder, error);
    if (!error)
      fs::permissions(folder, fs::perms::owner_all, error);
  }
  if (const std::string why = qzusb::UntrustedReason(folder); !why.empty())
    throw AdapterUnavailable("the list of network adapters cannot be kept in " + folder.string() + ": " + why);
  qzusb::NetworkList list = qzusb::ReadNetworkList(path);
  for (const std::string &problem : list.problems)
    if (problem.find(" refused: ") != std::string::npos)
      throw AdapterUnavailable(problem);
  return list;
}

// The list's lines but those naming `name` or, if given, the address `url`.
std::string ListWithout(const qzusb::NetworkList &list, const std::string &name, const std::string &url) {
  std::string text;
  for (const std::string &line : list.lines) {
    std::string why;
    const auto adapter = qzusb::ParseListLine(line, why);
    if (adapter && (adapter->name == name || adapter->address.Url() == url))
      continue;
    text += line + "\n";
  }
  while (text.size() >= 2 && text.ends_with("\n\n"))
    text.pop_back();
  return text.empty() || text == "\n" ? kListHeader : text;
}

} // namespace

std::string AttachNetwork(const std::string &url, const AttachOptions &options) {
  std::string why;
  const auto address = qzusb::ParseNetworkUrl(url, why);
  if (!address)
    throw WrongUse(Escaped(url) + ": " + why);
  if (!options.name.empty() && !qzusb::IsNetworkAdapterName(options.name))
    throw WrongUse("--name " + Escaped(options.name) +
                   ": a network adapter's name is 1 to 21 letters, digits, '.', '_', '+' or '-', not starting with "
                   "'.' or '-'");
  qzusb::NetworkAdapter adapter{kTrialName, *address, TlsFile(options.ca, "--ca", false),
                                TlsFile(options.cert, "--cert", false), TlsFile(options.key, "--key", true)};
  // The list's own rules: a CA for TLS, TLS files only with TLS, cert with key.
  if (!qzusb::ParseListLine(qzusb::ListLine(adapter), why))
    throw WrongUse(Escaped(url) + ": " + why);
  const std::string path = qzusb::NetworkListPath();
  const qzusb::NetworkList list = ListToChange(path);

  ListedAdapters(); // binds the library
  const PrivateDirectory trial;
  WriteExclusively(trial.path() + "/network-adapters", qzusb::ListLine(adapter) + "\n", 0600);
  std::uint32_t serial = 0;
  {
    // The trial's list alone, and no local adapter that could take its name.
    const VariableFor onlyList("QZUSB_NETWORK_ADAPTERS", trial.path() + "/network-adapters");
    const VariableFor noLocal("QZUSB_DEVICE_DIR", trial.path());
    serial = AskAttaching(address->Url());
  }

  // One name for one address: an address listed already keeps its name,
  // unless it is given another.
  adapter.name = options.name;
  for (const qzusb::NetworkAdapter &known : list.adapters)
    if (adapter.name.empty() && known.address.Url() == address->Url())
      adapter.name = known.name;
  if (adapter.name.empty())
    adapter.name = "zemo-" + std::to_string(serial);
  if (!qzusb::FindAdapterLink(adapter.name).empty())
    throw WrongUse(adapter.name + " is the name of a local adapter (" + qzusb::FindAdapterLink(adapter.name) +
                   "), which would hide this one: give another with --name");
  WriteExclusively(path, ListWithout(list, adapter.name, address->Url()) + qzusb::ListLine(adapter) + "\n", 0600);
  return adapter.name;
}

bool DetachNetwork(const std::string &name) {
  const std::string path = qzusb::NetworkListPath();
  const qzusb::NetworkList list = qzusb::ReadNetworkList(path);
  const bool listed = std::any_of(list.adapters.begin(), list.adapters.end(),
                                  [&](const qzusb::NetworkAdapter &adapter) { return adapter.name == name; });
  if (listed)
    WriteExclusively(path, ListWithout(ListToChange(path), name, ""), 0600);
  return listed;
}
