#include "PostgresNaming.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zemo::journal::postgres {
namespace {

std::string Variable(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

// The shortest piece of a password that no message holds (all of a shorter
// one): a name or libpq's text that holds one is not said.
constexpr std::size_t kPiece = 4;

struct OptionsFree {
  void operator()(PQconninfoOption *options) const { PQconninfoFree(options); }
};
using OptionsPtr = std::unique_ptr<PQconninfoOption, OptionsFree>;

// The keywords of `conninfo` that libpq reads, by name; null when it cannot
// read them.
OptionsPtr Options(const std::string &conninfo) {
  char *error = nullptr; // it may quote the string, password and all
  OptionsPtr options(PQconninfoParse(conninfo.c_str(), &error));
  PQfreemem(error);
  return options;
}

std::string Option(const PQconninfoOption *options, std::string_view keyword) {
  for (const PQconninfoOption *option = options; option && option->keyword; ++option)
    if (keyword == option->keyword && option->val)
      return option->val;
  return {};
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// True when `text` holds kPiece bytes of `secret` in a row (all of it when
// shorter), in any case.
bool HoldsPiece(std::string_view text, std::string_view secret) {
  const std::string lowText = Lower(text), lowSecret = Lower(secret);
  const std::size_t piece = std::min(kPiece, lowSecret.size());
  for (std::size_t at = 0; piece > 0 && at + piece <= lowSecret.size(); ++at)
    if (lowText.find(lowSecret.substr(at, piece)) != std::string::npos)
      return true;
  return false;
}

// A URI as libpq splits it: what comes before an "@" that precedes any "/"
// is the user and password (as written, percent-encoded), then the hosts,
// ports and database up to the query. Nothing for a keyword string.
struct UriParts {
  bool uri = false;
  std::string_view credentials, place;
};
UriParts SplitUri(std::string_view conninfo) {
  if (!(conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")))
    return {};
  std::string_view rest = conninfo.substr(conninfo.find("://") + 3);
  std::string_view credentials;
  if (const std::size_t end = rest.find_first_of("@/"); end != std::string_view::npos && rest[end] == '@') {
    credentials = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  return {true, credentials, rest.substr(0, rest.find('?'))};
}

} // namespace

std::string Unreadable(const std::string &conninfo) {
  const OptionsPtr options = Options(conninfo);
  const UriParts uri = SplitUri(conninfo);
  // A port that is no number: libpq's refusal would quote it.
  if (options && uri.place.find('@') == std::string_view::npos &&
      Option(options.get(), "port").find_first_not_of("0123456789,") == std::string::npos)
    return {};
  return std::string("a connection string that cannot be read") +
         (uri.uri ? " (in a URI, a password's @, / and % are written %40, %2F and %25)" : "");
}

std::string OneLine(std::string_view text) {
  std::string line;
  bool blank = false;
  for (const char c : text) {
    blank = blank || c == '\n' || c == '\t' || c == ' ';
    if (blank && c != '\n' && c != '\t' && c != ' ') {
      if (!line.empty())
        line += ' ';
      blank = false;
    }
    if (!blank)
      line += c;
  }
  return line;
}

Naming::Naming(const std::string &conninfo, PGconn *conn) {
  const OptionsPtr given = Options(conninfo);
  const OptionsPtr effective(conn ? PQconninfo(conn) : nullptr);
  const UriParts uri = SplitUri(conninfo);
  const std::size_t colon = uri.credentials.find(':');
  for (std::string secret : {Option(given.get(), "password"), Option(effective.get(), "password"),
                             std::string(conn && PQpass(conn) ? PQpass(conn) : ""), Variable("PGPASSWORD"),
                             std::string(colon == std::string_view::npos ? "" : uri.credentials.substr(colon + 1))})
    if (!secret.empty())
      m_secrets.push_back(std::move(secret));
  // Every name the string gives, and those libpq's texts quote of what it
  // took from elsewhere (the environment, a service file, its defaults).
  std::vector<std::string> names;
  for (const PQconninfoOption *option = given.get(); option && option->keyword; ++option)
    if (option->val && std::string_view(option->keyword) != "password")
      names.emplace_back(option->val);
  for (const char *keyword : {"service", "dbname", "host", "hostaddr", "port", "user"})
    names.push_back(Option(effective.get(), keyword));
  m_withheld = std::any_of(names.begin(), names.end(), [&](const std::string &name) { return HoldsSecret(name); });

  m_where = "PostgreSQL journal";
  if (m_withheld) {
    m_where += " (no name shown: one is too like its password)";
    return;
  }
  if (const std::string service = Option(given.get(), "service"); !service.empty())
    m_where += " of service " + service;
  if (const std::string database = Option(given.get(), "dbname"); !database.empty())
    m_where += " " + database;
  std::string host = Option(given.get(), "host");
  if (host.empty())
    host = Option(given.get(), "hostaddr");
  if (!host.empty()) {
    const std::string port = Option(given.get(), "port");
    m_where += " on " + host + (port.empty() ? "" : ":" + port);
  }
  if (const std::string user = Option(given.get(), "user"); !user.empty())
    m_where += " as " + user;
}

std::string Naming::Message(const std::string &what, const char *reason) const {
  std::string said = OneLine(reason ? reason : "");
  if (m_withheld || HoldsSecret(said)) {
    // Each quoted name left out.
    std::string bare;
    for (std::size_t at = 0; at < said.size();) {
      const std::size_t open = said.find('"', at);
      bare += said.substr(at, open - at);
      if (open == std::string::npos)
        break;
      bare += "\"\u2026\"";
      const std::size_t close = said.find('"', open + 1);
      at = close == std::string::npos ? said.size() : close + 1;
    }
    said = HoldsSecret(bare) ? std::string() : bare;
  }
  return m_where + (what.empty() ? "" : " " + what) + (said.empty() ? "" : ": " + said);
}

bool Naming::HoldsSecret(std::string_view text) const {
  return std::any_of(m_secrets.begin(), m_secrets.end(),
                     [&](const std::string &secret) { return HoldsPiece(text, secret); });
}

} // namespace zemo::journal::postgres
