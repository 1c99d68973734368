// The chain, against each store: every record holds, and whatever is changed
// past the journal (with the store's own tool: sqlite3, or psql as the
// server's superuser) is found, naming the record.
#include "store_test.h"

namespace zemo::journal::test {
namespace {

using Fault = Verification::Fault;

// Three reads, then a write with all its fields and one whose outcome never
// came; the write's record is #4, its outcome #5.
void Fill(Journal &journal) {
  // ASSERT_TRUE needs a function that returns void, and when it fails it leaves only Fill: the
  // calling test goes on, with fewer records than it counts on.
  for (std::uint32_t n = 1; n <= 3; ++n)
    ASSERT_TRUE(journal.RecordRead(Read("zemo-a", 7, Config(9600, n)))) << n;
  WriteEntry write = Write("zemo-a", 7, Config(9600, 3), Config(19200, 4));
  // Text outside ASCII, so that the chain is also checked over multi-byte characters.
  write.firmware = "ЗЕМО-2.14";
  write.verdict = Verdict::Differs;
  write.differing = {"ADRRS485QZ"};
  write.notRestored = {"PROTOCOL232"};
  write.origin = "restore of record 1";
  write.restores = 1;
  write.restored = Restored::BeforeIt;
  ASSERT_TRUE(journal.RecordWrite(write));
  // Begun and never completed, this write adds a single record, #6: three reads, two records for
  // the finished write and this one make six.
  ASSERT_TRUE(journal.BeginWrite(Write("zemo-b", 8, Config(4800, 1), Config(4800, 2))).record);
}

// A journal that cannot be verified at all fails the test here through EXPECT_TRUE, as ASSERT_TRUE
// cannot be used in a function that returns a value; the caller then gets a default Verification
// to compare.
Verification Verified(Journal &journal) {
  const Result<Verification> verified = journal.Verify();
  EXPECT_TRUE(verified) << verified.error;
  return verified.value.value_or(Verification{});
}

TEST_P(JournalStore, EveryRecordHoldsAndTheHeadIsTheLast) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  // Checked before Fill: an empty journal is not a fault, and its first record is given as 0, an
  // id none of Fill's records has, as they start at 1.
  const Verification none = Verified(*journal);
  EXPECT_EQ(none.fault, Fault::None);
  EXPECT_EQ(none.held.records, 0);
  EXPECT_EQ(none.first, 0);
  Fill(*journal);

  const Verification verified = Verified(*journal);
  EXPECT_EQ(verified.fault, Fault::None) << verified.said;
  EXPECT_EQ(verified.held.records, 6);
  EXPECT_EQ(verified.first, 1);
  EXPECT_FALSE(verified.chainedThrough); // a journal made with the chain
  // Head must name the same last record that Verify ends on, so its hash is compared with the one
  // Verify held, not with a fixed text.
  const auto head = journal->Head();
  ASSERT_TRUE(head) << head.error;
  EXPECT_EQ(head.value->records, 6);
  EXPECT_EQ(head.value->id, 6);
  EXPECT_EQ(head.value->hash, verified.held.hash);
  EXPECT_EQ(head.value->hash.size(), 64u);
}

// Each column a record's hash is made of, changed in record #2: found there,
// and the record before it still holds.
TEST_P(JournalStore, AChangeToAnyColumnIsFoundInItsRecord) {
  // Each value has to differ from what Fill left in record #2, or the UPDATE would change nothing
  // and there would be no fault to find; hence at_us + 1 and 1 - user_claimed, which work from the
  // value held. The new prev_hash is still 64 hexadecimal digits: a malformed one would be
  // reported as Unreadable, not Changed.
  const std::pair<const char *, const char *> changes[] = {
      {"prev_hash", "'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff'"},
      {"kind", "'write'"},
      {"at_us", "at_us + 1"},
      {"host", "'elsewhere'"},
      {"user_name", "'someone else'"},
      {"user_claimed", "1 - user_claimed"},
      {"program", "'zemo-conf'"},
      {"version", "'0.1'"},
      {"adapter", "'zemo-z'"},
      {"serial", "NULL"},
      {"firmware", "'ZEMO-9'"},
      {"configuration", "'{\"SPEEDRS485\":9600}'"},
      {"answered", "answered + 1"},
      {"before_values", "'{}'"},
      {"sent_values", "'{}'"},
      {"save_answer", "1"},
      {"verdict", "'verified'"},
      {"differing", "''"},
      {"origin", "'profile p.json'"},
      {"restores", "1"},
      {"record_key", "'0123456789abcdef'"},
      {"completes", "'0123456789abcdef'"},
      {"not_restored", "''"},
      {"restores_before", "1"}, // hashed only where it is not NULL
  };
  // A fresh store for each column: in a shared one, the first change would already make record #2
  // fail and hide whether the next is found.
  for (const auto &[column, value] : changes) {
    FreshStore store(GetParam());
    Opening opening = Journal::OpenAt(store.location(), kProgram);
    ASSERT_TRUE(opening.journal) << opening.error;
    Fill(*opening.journal);
    store.Tamper(std::string("UPDATE records SET ") + column + " = " + value + " WHERE id = 2");
    const Verification found = Verified(*opening.journal);
    EXPECT_EQ(found.fault, Fault::Changed) << column;
    EXPECT_EQ(found.faultRecord, 2) << column;
    EXPECT_EQ(found.said, "record #2 was changed after it was appended: its columns do not give its hash") << column;
    // Only record #1 counts as held: the records after the fault are not added, though they were
    // left alone.
    EXPECT_EQ(found.held.records, 1) << column;
  }
}

TEST_P(JournalStore, VerifyNamesTheFirstRecordMissingMovedOrUnreadable) {
  struct Case {
    const char *sql;
    Fault fault;
    // The record Verify stops at, which need not be the one the SQL touched: with #3 deleted, #4
    // is named, as its link no longer matches #2.
    std::int64_t record;
    std::string said;
  };
  // The swap of #2 and #3 goes by way of id -1, so that the two rows never share an id; the row
  // appended as #3 is then met first, at id 2. The inserted row takes id 7, the next after Fill's
  // six, and names no hash.
  const Case cases[] = {
      {"DELETE FROM records WHERE id = 3", Fault::Missing, 4,
       "record #4 does not follow record #2: a record between them is missing, or #2 was made anew"},
      {"DELETE FROM records WHERE id = 1", Fault::Missing, 2,
       "the chain does not begin at record #2: the records before it are missing"},
      {"UPDATE records SET id = -1 WHERE id = 2; UPDATE records SET id = 2 WHERE id = 3;"
       " UPDATE records SET id = 3 WHERE id = -1",
       Fault::OutOfOrder, 2, "record #2 is out of order: it was appended as #3"},
      {"UPDATE records SET hash = 'not a hash' WHERE id = 3", Fault::Unreadable, 3,
       "record #3 cannot be read: its hash, or the one before it, is not 64 hexadecimal digits"},
      // Appended as a program from before the chain would.
      {"INSERT INTO records (id, kind, at_us, host, user_name, program, version, adapter, firmware, configuration,"
       " answered, origin) VALUES (7, 'read', 0, 'pc', 'tech', 'zemo-ctl', '1.0', 'zemo-a', '', '{}', 0, '')",
       Fault::Unreadable, 7,
       "record #7 has no hash: it was appended outside the chain (by a version of the tool from before it, or past "
       "the tool)"},
  };
  for (const Case &c : cases) {
    FreshStore store(GetParam());
    Opening opening = Journal::OpenAt(store.location(), kProgram);
    ASSERT_TRUE(opening.journal) << opening.error;
    Fill(*opening.journal);
    store.Tamper(c.sql);
    const Verification found = Verified(*opening.journal);
    EXPECT_EQ(found.fault, c.fault) << c.sql;
    EXPECT_EQ(found.faultRecord, c.record) << c.sql;
    EXPECT_EQ(found.said, c.said) << c.sql;
  }
}

} // namespace
} // namespace zemo::journal::test
