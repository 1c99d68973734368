#pragma once
// A connection to a PostgreSQL server for the journal's store
// (PostgresStore.cpp), made within a deadline. libpq looks a host name up
// with the system's resolver, which waits as long as its name servers make
// it: a connection is made on a thread of its own, waited for until the
// deadline and then left to end alone. What goes over it once made waits on
// its socket until a deadline too (WaitSocket).

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "PostgresNaming.h"
#include "Store.h"

namespace zemo::journal::postgres {

struct Closer {
  void operator()(PGconn *conn) const { PQfinish(conn); }
  void operator()(PGresult *result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, Closer>;
using ConnPtr = std::unique_ptr<PGconn, Closer>;

// Waits until the socket `fd` can be read (or written, with `write`); false
// when the deadline came first.
bool WaitSocket(int fd, bool write, Deadline deadline);

// "did not answer within 2 s", the journal's bound.
std::string Unanswered();

// Connects to `conninfo` until the deadline, non-blocking once made; `naming`
// takes how messages name it once libpq has read its settings. Throws
// StoreError, unanswered.
ConnPtr Connect(const std::string &conninfo, Deadline deadline, Naming &naming);

} // namespace zemo::journal::postgres
