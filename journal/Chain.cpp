// The chain (Chain.h): a record's canonical encoding and hash, appending a
// record after the last one, chaining the records of an older journal, and
// verifying the chain.
#include <charconv>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>

#include "Journal.h"
#include "Platform.h"
#include "Schema.h"

namespace zemo::journal {
namespace {

constexpr std::string_view kEncodingTag = "zemo-journal-record-1\n";
// kChainRows's columns: those hashed, then the hash. Those past the first
// kHashedAlways came after the chain's first records and are hashed only
// where they are not NULL, so that the records made before them keep their
// hashes.
constexpr std::size_t kHashedAlways = 24, kHashed = 25, kHashColumn = kHashed;
enum : std::size_t { cId, cPrevious };
// Records the migration hashes at once.
constexpr std::int64_t kChainPage = 5000;

std::string Hex(const std::array<unsigned char, 32> &digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

bool IsHash(const Field &field) {
  return field && field->size() == 64 && field->find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<std::int64_t> IdOf(const Field &field) {
  std::int64_t id = 0;
  if (!field || std::from_chars(field->data(), field->data() + field->size(), id).ec != std::errc() ||
      std::to_string(id) != *field)
    return std::nullopt;
  return id;
}

std::vector<Field> Fields(std::span<const Param> params) {
  std::vector<Field> fields;
  for (const Param &param : params) {
    if (const auto *number = std::get_if<std::int64_t>(&param))
      fields.emplace_back(std::to_string(*number));
    else if (const auto *text = std::get_if<std::string>(&param))
      fields.emplace_back(*text);
    else
      fields.emplace_back(std::nullopt);
  }
  return fields;
}

std::string Numbered(std::int64_t id) { return "record #" + std::to_string(id); }

// Takes the records in id order, each checked against its hash and the one
// before it, until the first at fault.
class Checker {
public:
  explicit Checker(Verification &found) : m_found(found) {}

  // `row`, kChainRows's, and `next`, the one after it (null: none); false
  // once one is at fault, said in m_found.
  bool Take(const Row &row, const Row *next) {
    const auto id = row.size() == kHashColumn + 1 ? IdOf(row[cId]) : std::nullopt;
    if (!id)
      return Fault(Verification::Fault::Unreadable, m_found.held.id + 1,
                   "the record after " + (m_found.held.id ? Numbered(m_found.held.id) : "the chain's start") +
                       " cannot be read: its id or columns are no record's");
    if (!row[kHashColumn])
      return Fault(Verification::Fault::Unreadable, *id,
                   Numbered(*id) + " has no hash: it was appended outside the chain (by a version of the tool from "
                                 "before it, or past the tool)");
    if (!IsHash(row[kHashColumn]) || !IsHash(row[cPrevious]))
      return Fault(Verification::Fault::Unreadable, *id,
                   Numbered(*id) + " cannot be read: its hash, or the one before it, is not 64 hexadecimal digits");
    const std::string &hash = *row[kHashColumn];
    if (schema::RowHash(row) != hash) {
      // The hash it was appended with holds under the next record's id: the
      // two were swapped.
      if (const auto nextId = next && !next->empty() ? IdOf((*next)[cId]) : std::nullopt) {
        Row moved = row;
        moved[cId] = std::to_string(*nextId);
        if (schema::RowHash(moved) == hash)
          return Fault(Verification::Fault::OutOfOrder, *id,
                       Numbered(*id) + " is out of order: it was appended as #" + std::to_string(*nextId));
      }
      return Fault(Verification::Fault::Changed, *id,
                   Numbered(*id) + " was changed after it was appended: its columns do not give its hash");
    }
    if (*row[cPrevious] != m_previous)
      return Fault(Verification::Fault::Missing, *id,
                   m_found.held.id == 0
                       ? "the chain does not begin at " + Numbered(*id) + ": the records before it are missing"
                       : Numbered(*id) + " does not follow " + Numbered(m_found.held.id) +
                             ": a record between them is missing, or #" + std::to_string(m_found.held.id) +
                             " was made anew");
    if (m_found.first == 0)
      m_found.first = *id;
    m_previous = hash;
    ++m_found.held.records;
    m_found.held.id = *id;
    m_found.held.hash = hash;
    return true;
  }

private:
  bool Fault(Verification::Fault fault, std::int64_t id, std::string said) {
    m_found.fault = fault;
    m_found.faultRecord = id;
    m_found.said = std::move(said);
    return false;
  }

  Verification &m_found;
  std::string m_previous{schema::kFirstPrevious};
};

} // namespace

namespace schema {

std::string RowHash(std::span<const Field> fields) {
  std::string encoding(kEncodingTag);
  const std::span<const Field> hashed = fields.first(std::min(fields.size(), kHashed));
  for (std::size_t column = 0; column < hashed.size(); ++column) {
    const Field &field = hashed[column];
    if (!field) {
      if (column < kHashedAlways)
        encoding += '-';
      continue;
    }
    encoding += std::to_string(field->size());
    encoding += ':';
    encoding += *field;
    encoding += ',';
  }
  return Hex(platform::Sha256(encoding));
}

std::vector<Row> AppendChained(Store &store, const Record &record, Deadline deadline) {
  std::vector<Row> rows;
  store.Transaction(
      [&] {
        const std::vector<Row> head = store.Run(kHead, {}, deadline);
        std::int64_t id = 1;
        std::string previous(kFirstPrevious);
        if (!head.empty()) {
          const auto last = head[0].size() == 2 ? IdOf(head[0][0]) : std::nullopt;
          if (!last)
            throw StoreError("the journal gave no id for its last record", false);
          id = *last + 1;
          previous = head[0][1].value_or(""); // none: verify names that record
        }
        std::vector<Param> params = Params(record, id, previous);
        params.emplace_back(RowHash(Fields(params)));
        rows = store.Run(kInsert, params, deadline);
      },
      deadline);
  return rows;
}

void ReadyToAppend(Store &store, Deadline deadline) {
  const std::string_view statements[] = {kHead, kInsert};
  store.Prepare(statements, deadline);
  store.Run(kHead, {}, deadline);
}

void ChainExisting(Store &store, std::string_view setChain, Deadline deadline) {
  std::string previous(kFirstPrevious);
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  std::optional<std::int64_t> last;
  for (bool more = true; more;) {
    const Param page[] = {after, kChainPage};
    std::vector<Row> rows = store.Run(kChainRows3, page, deadline);
    more = rows.size() == static_cast<std::size_t>(kChainPage);
    nlohmann::json hashes = nlohmann::json::array();
    for (Row &row : rows) {
      const auto id = IdOf(row[cId]);
      if (!id)
        throw StoreError("the journal gave a record without an id to chain", false);
      row[cPrevious] = previous;
      std::string hash = RowHash(row);
      hashes.push_back({*id, previous, hash});
      previous = std::move(hash);
      last = after = *id;
    }
    if (!rows.empty()) {
      const Param set[] = {hashes.dump()};
      store.Run(setChain, set, deadline);
    }
  }
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const Param start[] = {last ? Param(*last) : Param(nullptr), std::int64_t{now.time_since_epoch().count()}};
  store.Run(kStartChain, start, deadline);
}

} // namespace schema

Result<ChainHead> Journal::Head() {
  return Within<ChainHead>([](Store &store, Deadline deadline) {
    ChainHead head;
    const std::vector<Row> count = store.Run(schema::kCount, {}, deadline);
    const std::vector<Row> last = store.Run(schema::kHead, {}, deadline);
    head.records = count.size() == 1 && count[0].size() == 1 ? IdOf(count[0][0]).value_or(0) : 0;
    if (last.size() == 1 && last[0].size() == 2) {
      head.id = IdOf(last[0][0]).value_or(0);
      head.hash = last[0][1].value_or("");
    }
    return head;
  });
}

Result<Verification> Journal::Verify() {
  Verification found;
  std::string error = Within([&](Store &store, Deadline deadline) {
    const std::vector<Row> start = store.Run(schema::kChainStart, {}, deadline);
    if (start.size() == 1 && start[0].size() == 2) {
      found.chainedThrough = IdOf(start[0][0]);
      if (const auto at = IdOf(start[0][1]); at && found.chainedThrough)
        found.chainedAt = TimePoint(std::chrono::microseconds(*at));
    }
  });
  // Two pages at most in memory: the one read, and the next for a look ahead.
  std::deque<Row> rows;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  bool more = true;
  Checker checker(found);
  while (error.empty()) {
    if (more && rows.size() < 2) {
      std::vector<Row> page;
      error = Within([&](Store &store, Deadline deadline) {
        const Param params[] = {after, static_cast<std::int64_t>(kVerifyPage)};
        page = store.Run(schema::kChainRows, params, deadline);
      });
      more = page.size() == kVerifyPage;
      for (Row &row : page)
        rows.push_back(std::move(row));
      if (!rows.empty())
        if (const auto last = IdOf(rows.back()[cId]))
          after = *last;
      continue;
    }
    if (rows.empty())
      break;
    const Row row = std::move(rows.front());
    rows.pop_front();
    if (!checker.Take(row, rows.empty() ? nullptr : &rows.front()))
      break;
  }
  if (!error.empty())
    return {std::nullopt, std::move(error)};
  return {std::move(found), {}};
}

} // namespace zemo::journal
