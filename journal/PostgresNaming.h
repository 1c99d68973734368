#pragma once
// What messages may say of a PostgreSQL connection (PostgresStore.cpp): the
// names its string gives, never a password nor a piece of one. The
// passwords are the string's, and those libpq finds elsewhere (PGPASSWORD,
// the service file, the password file). libpq's texts quote the names it
// connects with, and the server's the user and database: when one of those
// holds a piece of a password, no name is said and libpq's quotes are left
// out, all of them, so that nothing tells which name it was (a password
// equal to the user name is no "as ***").

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

namespace zemo::journal::postgres {

// Why libpq cannot read `conninfo`, or would read it otherwise than meant
// (a URI whose password holds a bare "@" or "/": a piece of it taken for a
// host, a port or the database), said without a word of it; empty when it
// reads it as meant.
std::string Unreadable(const std::string &conninfo);

// libpq's text on one line, as messages are: its lines (a hint below the
// reason, the server's DETAIL) and runs of blanks each one space.
std::string OneLine(std::string_view text);

class Naming {
public:
  // From the string alone, or with what libpq made of it in `conn`.
  explicit Naming(const std::string &conninfo, PGconn *conn = nullptr);

  // "PostgreSQL journal zemo on db.example as zemo": its service, database,
  // host, port and user as the string gives them; none when one is too like
  // a password.
  const std::string &Where() const { return m_where; }
  // Where(), `what` ("cannot be reached"), and libpq's `reason` (null: none)
  // as it may be said: whole, without its quotes, or not at all.
  std::string Message(const std::string &what, const char *reason) const;

private:
  bool HoldsSecret(std::string_view text) const;

  std::vector<std::string> m_secrets;
  bool m_withheld = false; // a name holds a piece of a password
  std::string m_where;
};

} // namespace zemo::journal::postgres
