// The journal's store cases with child processes (POSIX): writers at once,
// and one killed mid-write.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <set>

#include "store_test.h"

namespace zemo::journal::test {
namespace {

// Eight processes open a journal no one has opened before, all at once, and
// each appends its records: all of them, in one chain.
TEST_P(JournalStore, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 8, kRecords = 25;
  std::vector<pid_t> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.push_back(Spawn([&, writer] {
      Opening opening = Journal::OpenAt(m_store.location(), kProgram);
      if (!opening.journal) {
        std::fprintf(stderr, "writer %d: %s\n", writer, opening.error.c_str());
        return 1;
      }
      for (int record = 0; record < kRecords; ++record) {
        const auto serial = static_cast<std::uint32_t>(1000 + writer);
        const auto id = opening.journal->RecordRead(Read("zemo-" + std::to_string(serial), serial, Config(9600, 1)));
        if (!id) {
          std::fprintf(stderr, "writer %d: %s\n", writer, id.error.c_str());
          return 1;
        }
      }
      return 0;
    }));
  }
  for (const pid_t writer : writers)
    EXPECT_EQ(WaitFor(writer, kHang), 0);

  auto journal = Open();
  ASSERT_TRUE(journal);
  for (int writer = 0; writer < kWriters; ++writer) {
    const auto history = journal->History(std::to_string(1000 + writer), kMaxHistory);
    ASSERT_TRUE(history) << history.error;
    EXPECT_EQ(history.value->size(), std::size_t{kRecords}) << "writer " << writer;
  }
  const auto all = journal->History("", kMaxHistory);
  ASSERT_TRUE(all) << all.error;
  EXPECT_EQ(all.value->size(), std::size_t{kWriters * kRecords});
  const std::vector<std::int64_t> ids = Ids(*all.value);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
  // One chain, unbroken, through every record.
  const auto verified = journal->Verify();
  ASSERT_TRUE(verified) << verified.error;
  EXPECT_EQ(verified.value->fault, Verification::Fault::None) << verified.value->said;
  EXPECT_EQ(verified.value->held.records, kWriters * kRecords);
}

// A writer killed outright in the middle of its loop: every record it was
// told was appended is there afterwards, and the journal opens.
TEST_P(JournalStore, KillDuringAWriteLosesNoEarlierRecord) {
  constexpr std::size_t kBeforeKill = 40;
  ASSERT_TRUE(Open()); // the schema is made: the child's time goes to writing
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);
  const pid_t writer = Spawn([&] {
    close(ids[0]);
    Opening opening = Journal::OpenAt(m_store.location(), kProgram);
    for (std::uint32_t n = 0; opening.journal; ++n) {
      const auto id = opening.journal->RecordRead(Read("zemo-k", 77, Config(9600, n % 256)));
      if (!id || write(ids[1], &*id.value, sizeof *id.value) != sizeof *id.value)
        return 1;
    }
    return 1;
  });
  close(ids[1]);
  std::vector<std::int64_t> told;
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  for (std::int64_t id; told.size() < kBeforeKill && std::chrono::steady_clock::now() < deadline;) {
    pollfd ready{ids[0], POLLIN, 0};
    if (poll(&ready, 1, 100) == 1 && read(ids[0], &id, sizeof id) == sizeof id)
      told.push_back(id);
  }
  kill(writer, SIGKILL);
  EXPECT_EQ(WaitFor(writer, kHang), -1);
  // What it said before it died (a whole id only: the pipe takes eight bytes at once).
  for (std::int64_t id; read(ids[0], &id, sizeof id) == sizeof id;)
    told.push_back(id);
  close(ids[0]);
  ASSERT_GE(told.size(), kBeforeKill);

  auto journal = Open();
  ASSERT_TRUE(journal);
  for (const std::int64_t id : told) {
    const auto found = journal->Find(id);
    ASSERT_TRUE(found) << found.error;
    ASSERT_TRUE(found.value->has_value()) << "record " << id << " lost";
    EXPECT_EQ((*found.value)->serial, 77u);
  }
  const auto history = journal->History("77", kMaxHistory);
  ASSERT_TRUE(history) << history.error;
  EXPECT_GE(history.value->size(), told.size());
}

} // namespace
} // namespace zemo::journal::test
