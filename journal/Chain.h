#pragma once
// The journal's proof of itself, and who may write it (Journal.h: Head,
// Verify, WhoWrites, SetUp, Grant).
//
// The chain: every record holds the hash of the record before it (the
// first, 64 zeros) and its own, SHA-256 of its canonical encoding as 64
// lowercase hexadecimal digits, so that a record changed, removed or moved
// is found (Verify), and a journal rewritten from some record on is told by
// its head hash kept elsewhere. The canonical encoding is the text
// "zemo-journal-record-1\n", then each of the record's columns (Schema.h)
// in this order, as the store keeps it, a number as its decimal digits: id,
// prev_hash, kind, at_us, host, user_name, user_claimed, program, version,
// adapter, serial, firmware, configuration, answered, before_values,
// sent_values, save_answer, verdict, differing, origin, restores,
// record_key, completes, not_restored; a NULL as "-", any other value as
// its length in bytes in decimal, ":", its bytes and "," ("4:read,"). Then
// the columns added since, each only where it is not NULL (a record without
// them is encoded as it was before they existed, and keeps its hash):
// restores_before. A
// record's place is decided in the transaction that appends it, under the
// store's write lock: its id is the last record's plus one, its prev_hash
// that record's hash. Records made before the chain were chained in id
// order when the journal was brought up to date (the table chain_start
// says up to which id, and when).
//
// Who recorded: the host is always the program's word; so is the user in
// SQLite, while PostgreSQL names the record's user itself, its session's
// login role, whatever the program sends (records from before the chain
// keep the user they had, marked as claimed). A team's PostgreSQL journal
// is made append-only by SetUp: changes are refused by the database
// itself, whoever asks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::journal {

// The chain's last record, as the store holds it (Verify proves it).
struct ChainHead {
  std::int64_t records = 0; // how many the journal holds (a write's outcome is a record of its own)
  std::int64_t id = 0;      // the last one's id, 0 when there is none
  std::string hash;         // and its hash
};

// What Verify found: how far the chain holds from its start, and the first
// record at fault, if any.
struct Verification {
  enum class Fault : std::uint8_t {
    None,
    Unreadable, // its id, hash or the hash before it is no such thing
    Changed,    // its columns do not give its hash
    Missing,    // it does not follow the record before it: one between them is missing (or that one was made anew)
    OutOfOrder, // it holds as another record's id: the two were moved
  };
  ChainHead held;     // the records that hold, from the first, and the last of them
  std::int64_t first = 0; // where the chain begins: its first record (0: none)
  // Records up to this id were made before the chain and chained when the
  // journal was brought up to date, at chainedAt.
  std::optional<std::int64_t> chainedThrough;
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> chainedAt; // UTC
  Fault fault = Fault::None;
  std::int64_t faultRecord = 0; // the record at fault
  std::string said;             // the fault in a sentence that names that record
};

// Who may write a journal.
struct Access {
  std::string you; // the role connected as; in SQLite, the user, whose file it must be
  // You could change or delete records yourself: a superuser, or a member of
  // the role that owns them; in SQLite, always.
  bool youCouldRewrite = false;
  // PostgreSQL: the role that owns the records, and whether one may log in
  // as it; whether the triggers that refuse changes are there, enabled
  // always; the login roles that may append (at most kMaxRoles), and those
  // that could rewrite records (superusers, members of the owner).
  std::string owner;
  bool ownerLogsIn = false, refusesChanges = false;
  std::vector<std::string> appenders, rewriters;
};

// SetUp's roles: the owner of a team's journal, as whom no one logs in, and
// the technicians' group, which may read and append.
inline constexpr std::string_view kOwnerRole = "zemo_journal_owner";
inline constexpr std::string_view kTechniciansRole = "zemo_technicians";
inline constexpr std::size_t kMaxRoles = 100;

} // namespace zemo::journal
