// The journal's store cases' fixture: a fresh journal of each store
// (StoresToTest), and what the cases append to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "Journal.h"
#include "store_fixture.h"

namespace zemo::journal::test {

using namespace std::chrono_literals;

inline const Program kProgram{"journal_test", "9.8.7.6"};

// A generous bound for what must end within the journal's own: only a hang
// fails it.
inline constexpr auto kHang = 30s;

// The text must be one that ParseTime accepts, since its result is dereferenced unchecked.
inline TimePoint At(std::string_view text) { return *ParseTime(text); }

// Config(9600, 1) gives speed 9600, parity 0 and address 1. PROTOCOL485 is listed without a value,
// so entries built from this also carry a parameter that has none.
inline Values Config(std::uint32_t speed, std::uint32_t address) {
  return {{"SPEEDRS485", speed}, {"PARITYRS485", 0}, {"ADRRS485QZ", address}, {"PROTOCOL485", std::nullopt}};
}

inline ReadEntry Read(const std::string &adapter, std::optional<std::uint32_t> serial, Values configuration,
                      std::optional<TimePoint> time = std::nullopt) {
  return {time, adapter, serial, "ZEMO-2.14", std::move(configuration)};
}

inline WriteEntry Write(const std::string &adapter, std::uint32_t serial, Values before, Values readBack,
                        std::optional<TimePoint> time = std::nullopt) {
  WriteEntry entry;
  entry.time = time;
  entry.adapter = adapter;
  entry.serial = serial;
  entry.firmware = "ZEMO-2.14";
  entry.before = std::move(before);
  // Copied before readBack is moved from below; the other order would leave sent with a moved-from
  // value. The entry thus describes a write that read back exactly as sent.
  entry.sent = readBack;
  entry.saveAnswer = 1;
  entry.readBack = std::move(readBack);
  return entry;
}

inline std::vector<std::int64_t> Ids(const std::vector<Record> &records) {
  std::vector<std::int64_t> ids;
  for (const Record &record : records)
    ids.push_back(record.id);
  return ids;
}

// The stores to test that are a server: PostgreSQL's, when given.
inline std::vector<StoreKind> Servers() {
  const std::vector<StoreKind> stores = StoresToTest();
  return {stores.begin() + 1, stores.end()};
}

class JournalStore : public ::testing::TestWithParam<StoreKind> {
protected:
  FreshStore m_store{GetParam()};

  // Each call opens another journal on the same location. A failed opening fails the test without
  // stopping it and returns null, so a case asserts the pointer before using it.
  std::unique_ptr<Journal> Open() {
    Opening opening = Journal::OpenAt(m_store.location(), kProgram);
    EXPECT_TRUE(opening.journal) << opening.error;
    return std::move(opening.journal);
  }

  // A failed append fails the test but lets it run on, with 0 in place of the id.
  static std::int64_t Append(Journal &journal, const ReadEntry &entry) {
    const Result<std::int64_t> id = journal.RecordRead(entry);
    EXPECT_TRUE(id) << id.error;
    return id.value.value_or(0);
  }
  static std::int64_t Append(Journal &journal, const WriteEntry &entry) {
    const Result<std::int64_t> id = journal.RecordWrite(entry);
    EXPECT_TRUE(id) << id.error;
    return id.value.value_or(0);
  }
};

} // namespace zemo::journal::test
