// Making a PostgreSQL connection within a deadline (PostgresConnection.h).
#include "PostgresConnection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace zemo::journal::postgres {
namespace {

// A connection being made on a thread of its own (Connecting), and what came
// of it, for the caller that waits for it until its deadline.
struct Attempt {
  std::mutex mutex;
  std::condition_variable settled;
  bool done = false, abandoned = false;
  ConnPtr conn;                 // made, when done without a failure
  std::string failure;          // why not, for a message
  std::optional<Naming> naming; // once libpq has read its settings
};

// Connects to `conninfo` until the deadline, on a thread the caller does not
// wait for past it. Non-blocking but where libpq looks a host name up (as it
// starts, and before each next host).
void Connecting(const std::shared_ptr<Attempt> &attempt, const std::string &conninfo, Deadline deadline) {
  ConnPtr conn;
  std::optional<Naming> naming;
  std::string failure;
  try {
    // expand_dbname: the string's own keywords, then ours over any it gives:
    // connect_timeout (libpq's own bound, for where it blocks; ours is the
    // deadline), and UTF-8, the journal's texts, whatever PGCLIENTENCODING
    // or the string says (else the server takes them for another encoding's
    // bytes: refused, or kept mangled).
    const std::string timeout = std::to_string(kBound.count());
    const char *const keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                                    nullptr};
    const char *const values[] = {conninfo.c_str(), timeout.c_str(), "UTF8", "zemo", nullptr};
    conn.reset(PQconnectStartParams(keywords, values, 1));
    naming.emplace(conninfo, conn.get());
    if (!conn)
      failure = naming->Message("cannot be reached: out of memory", nullptr);
    else
      PQsetNoticeProcessor(conn.get(), [](void *, const char *) {}, nullptr);
    for (auto status = PGRES_POLLING_WRITING; failure.empty() && status != PGRES_POLLING_OK;) {
      if (status == PGRES_POLLING_FAILED || PQstatus(conn.get()) == CONNECTION_BAD)
        failure = naming->Message("cannot be reached", PQerrorMessage(conn.get()));
      else if (!WaitSocket(PQsocket(conn.get()), status == PGRES_POLLING_WRITING, deadline))
        failure = naming->Message(Unanswered(), PQerrorMessage(conn.get()));
      else
        status = PQconnectPoll(conn.get());
    }
    if (failure.empty() && PQsetnonblocking(conn.get(), 1) != 0)
      failure = naming->Message("cannot be used", PQerrorMessage(conn.get()));
  } catch (const std::exception &error) {
    failure = std::string("PostgreSQL journal cannot be reached: ") + error.what();
  }
  const std::lock_guard lock(attempt->mutex);
  if (attempt->abandoned)
    return; // no one waits: the connection goes with this thread
  attempt->failure = failure;
  attempt->naming = std::move(naming);
  if (failure.empty())
    attempt->conn = std::move(conn);
  attempt->done = true;
  attempt->settled.notify_all();
}

} // namespace

bool WaitSocket(int fd, bool write, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd entry{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return true; // the caller's next call on the socket reports the fault
  }
}

std::string Unanswered() { return "did not answer within " + std::to_string(kBound.count()) + " s"; }

ConnPtr Connect(const std::string &conninfo, Deadline deadline, Naming &naming) {
  const auto attempt = std::make_shared<Attempt>();
  std::thread([attempt, conninfo, deadline] { Connecting(attempt, conninfo, deadline); }).detach();
  std::unique_lock lock(attempt->mutex);
  if (!attempt->settled.wait_until(lock, deadline, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    throw StoreError(naming.Message(Unanswered(), nullptr), true);
  }
  if (attempt->naming)
    naming = *attempt->naming;
  if (!attempt->conn)
    throw StoreError(attempt->failure, true);
  return std::move(attempt->conn);
}

} // namespace zemo::journal::postgres
