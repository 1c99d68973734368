#include "Schema.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "Chain.h"
#include "Dictionary.h"

namespace zemo::journal::schema {
namespace {

using Json = nlohmann::ordered_json;

// A configuration column longer than this is not read.
constexpr std::size_t kMaxValuesText = 64 * 1024;

// clang-format off
// Version 1. SQLite's AUTOINCREMENT and PostgreSQL's identity column: ids
// only grow, so a higher id was appended later. `restores` names a record
// without a foreign key: a write is never lost over the record it names.
constexpr std::string_view kCreateSqlite =
    "CREATE TABLE records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL CHECK (kind IN ('read', 'write')),"
    " at_us INTEGER NOT NULL,"
    " host TEXT NOT NULL, user_name TEXT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL,"
    " adapter TEXT NOT NULL, serial INTEGER, firmware TEXT NOT NULL,"
    " configuration TEXT NOT NULL, answered INTEGER NOT NULL,"
    " before_values TEXT, sent_values TEXT, save_answer INTEGER, verdict TEXT, differing TEXT,"
    " origin TEXT NOT NULL, restores INTEGER)";
constexpr std::string_view kCreatePostgres =
    "CREATE TABLE records ("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " kind TEXT NOT NULL CHECK (kind IN ('read', 'write')),"
    " at_us BIGINT NOT NULL,"
    " host TEXT NOT NULL, user_name TEXT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL,"
    " adapter TEXT NOT NULL, serial BIGINT, firmware TEXT NOT NULL,"
    " configuration TEXT NOT NULL, answered INTEGER NOT NULL,"
    " before_values TEXT, sent_values TEXT, save_answer BIGINT, verdict TEXT, differing TEXT,"
    " origin TEXT NOT NULL, restores BIGINT)";
// The same in both dialects: a serial's records by id and by time, an adapter's by id.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX records_by_serial ON records (serial, id)",
    "CREATE INDEX records_by_serial_time ON records (serial, at_us, id)",
    "CREATE INDEX records_by_adapter ON records (adapter, id)",
};

// Version 2: write ahead. A write is two records: the write's own, appended
// before its first set command (what was there before, what it is to send,
// where from), and its outcome, appended after the read-back, naming the
// write by its key; records stay unchanged once appended. Each record has a
// key of its own that the program makes, unique, so that a record sent again
// after a commit that went unanswered is not kept twice. An outcome names
// the keys a restore could not write back (not_restored). SQLite cannot
// widen a CHECK in place: the table is made anew, its ids kept.
constexpr std::string_view kRecordsSqlite2 =
    "CREATE TABLE records_2 ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL CHECK (kind IN ('read', 'write', 'outcome')),"
    " at_us INTEGER NOT NULL,"
    " host TEXT NOT NULL, user_name TEXT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL,"
    " adapter TEXT NOT NULL, serial INTEGER, firmware TEXT NOT NULL,"
    " configuration TEXT NOT NULL, answered INTEGER NOT NULL,"
    " before_values TEXT, sent_values TEXT, save_answer INTEGER, verdict TEXT, differing TEXT,"
    " origin TEXT NOT NULL, restores INTEGER, record_key TEXT, completes TEXT, not_restored TEXT)";
#define ZEMO_VERSION_1_COLUMNS                                                                                   \
  "id, kind, at_us, host, user_name, program, version, adapter, serial, firmware, configuration, answered, "     \
  "before_values, sent_values, save_answer, verdict, differing, origin, restores"
constexpr std::string_view kCopySqlite2 =
    "INSERT INTO records_2 (" ZEMO_VERSION_1_COLUMNS ") SELECT " ZEMO_VERSION_1_COLUMNS " FROM records";
constexpr std::string_view kKeysPostgres2 =
    "ALTER TABLE records ADD COLUMN record_key TEXT, ADD COLUMN completes TEXT, ADD COLUMN not_restored TEXT";
constexpr std::string_view kKindsPostgres2 =
    "ALTER TABLE records DROP CONSTRAINT records_kind_check,"
    " ADD CONSTRAINT records_kind_check CHECK (kind IN ('read', 'write', 'outcome'))";
// One outcome at most per write.
constexpr std::string_view kKeyIndexes2[] = {
    "CREATE UNIQUE INDEX records_by_key ON records (record_key)",
    "CREATE UNIQUE INDEX records_by_completes ON records (completes)",
};
// What the queries read: a write with its outcome as one entry, under the
// id and time of the write. A write of version 1 was one record; one whose
// outcome is missing has no verdict. `USER_CLAIMED`: that column too, from
// version 3; `LAST`: the columns after not_restored, from version 5.
#define ZEMO_ENTRIES(USER_CLAIMED, LAST)                                                                          \
  "VIEW entries AS SELECT w.id, w.kind, w.at_us, w.host, w.user_name, " USER_CLAIMED "w.program, w.version,"         \
  " w.adapter, w.serial, w.firmware, COALESCE(o.configuration, w.configuration) AS configuration,"                   \
  " COALESCE(o.answered, w.answered) AS answered, w.before_values,"                                                 \
  " COALESCE(o.sent_values, w.sent_values) AS sent_values, COALESCE(o.save_answer, w.save_answer) AS save_answer,"  \
  " COALESCE(o.verdict, w.verdict) AS verdict, COALESCE(o.differing, w.differing) AS differing, w.origin,"          \
  " w.restores, o.not_restored" LAST                                                                                \
  " FROM records w LEFT JOIN records o ON o.kind = 'outcome' AND o.completes = w.record_key"                        \
  " WHERE w.kind <> 'outcome'"
constexpr std::string_view kEntries2 = "CREATE " ZEMO_ENTRIES("", "");

// Version 3: the chain (Chain.h). Each record holds the hash of the record
// before it and its own; those there already are chained at the migration,
// in id order (ChainExisting), and chain_start says up to which id
// and when. user_claimed: 1 when the user is the program's word (an SQLite
// journal's; a PostgreSQL journal's before this version), 0 when the server
// named its login role. PostgreSQL's ids are given by the journal from now
// on, under the write lock, as SQLite's are: the id is hashed with the rest.
constexpr std::string_view kChainSqlite3[] = {
    "ALTER TABLE records ADD COLUMN prev_hash TEXT",
    "ALTER TABLE records ADD COLUMN hash TEXT",
    "ALTER TABLE records ADD COLUMN user_claimed INTEGER NOT NULL DEFAULT 1",
    "CREATE TABLE chain_start (through_id INTEGER, at_us INTEGER NOT NULL)",
};
constexpr std::string_view kChainPostgres3[] = {
    "ALTER TABLE records ADD COLUMN prev_hash TEXT, ADD COLUMN hash TEXT,"
    " ADD COLUMN user_claimed INTEGER NOT NULL DEFAULT 1, ALTER COLUMN id SET GENERATED BY DEFAULT",
    "CREATE TABLE chain_start (through_id BIGINT, at_us BIGINT NOT NULL)",
};
constexpr std::string_view kEntries3 = "CREATE " ZEMO_ENTRIES("w.user_claimed, ", "");
// The hashes of a page of records, a JSON array of [id, prev_hash, hash].
constexpr std::string_view kSetChainSqlite =
    "UPDATE records SET prev_hash = c.value ->> 1, hash = c.value ->> 2 FROM json_each($1) AS c"
    " WHERE records.id = c.value ->> 0";
constexpr std::string_view kSetChainPostgres =
    "UPDATE records SET prev_hash = c.value ->> 1, hash = c.value ->> 2 FROM json_array_elements($1::json) AS c"
    " WHERE records.id = (c.value ->> 0)::bigint";

// Version 4, PostgreSQL's alone: records that no one changes, deletes or
// truncates, whatever privileges say, the owner's sessions too, and
// replication's (ALWAYS: session_replication_role does not pass them); and
// the user of each record the server's login role, whatever the program
// sends. In SQLite whoever has the file could drop a trigger: the chain
// shows a change there.
constexpr std::string_view kAppendOnlyPostgres4[] = {
    "CREATE FUNCTION journal_refuse_change() RETURNS trigger LANGUAGE plpgsql AS"
    " $$BEGIN RAISE EXCEPTION 'records of the journal are appended, never changed or deleted'; END$$",
    "CREATE TRIGGER records_unchanged BEFORE UPDATE OR DELETE ON records"
    " FOR EACH ROW EXECUTE FUNCTION journal_refuse_change()",
    "CREATE TRIGGER records_not_truncated BEFORE TRUNCATE ON records"
    " FOR EACH STATEMENT EXECUTE FUNCTION journal_refuse_change()",
    "CREATE FUNCTION journal_login_user() RETURNS trigger LANGUAGE plpgsql AS"
    " $$BEGIN NEW.user_name := session_user; NEW.user_claimed := 0; RETURN NEW; END$$",
    "CREATE TRIGGER records_login_user BEFORE INSERT ON records FOR EACH ROW EXECUTE FUNCTION journal_login_user()",
    "ALTER TABLE records ENABLE ALWAYS TRIGGER records_unchanged",
    "ALTER TABLE records ENABLE ALWAYS TRIGGER records_not_truncated",
    "ALTER TABLE records ENABLE ALWAYS TRIGGER records_login_user",
};

// Version 5: a restore says what it wrote back, the configuration of the
// record it names (0) or what the adapter held before that write (1, an
// undo); NULL in every other record, and in the restores of programs before
// it, which did not say. Adding a column changes no record, so step 4's
// triggers let it be. PostgreSQL replaces the view in place, which keeps its
// owner and its grants to the technicians; SQLite cannot, so makes it anew.
constexpr std::string_view kRestoredColumn5 = "ALTER TABLE records ADD COLUMN restores_before INTEGER";
#define ZEMO_ENTRIES_5 ZEMO_ENTRIES("w.user_claimed, ", ", w.restores_before")
constexpr std::string_view kEntriesSqlite5 = "CREATE " ZEMO_ENTRIES_5;
constexpr std::string_view kEntriesPostgres5 = "CREATE OR REPLACE " ZEMO_ENTRIES_5;
// clang-format on

template <std::size_t N> std::vector<std::string_view> All(const std::string_view (&statements)[N]) {
  return {statements, statements + N};
}
std::vector<std::string_view> With(std::vector<std::string_view> statements, std::string_view last) {
  statements.push_back(last);
  return statements;
}

const std::array<Migration, kSchemaVersion> kMigrations{{
    {{kCreateSqlite, kIndexes[0], kIndexes[1], kIndexes[2]},
     {kCreatePostgres, kIndexes[0], kIndexes[1], kIndexes[2]},
     nullptr, {}, {}},
    {{kRecordsSqlite2, kCopySqlite2, "DROP TABLE records", "ALTER TABLE records_2 RENAME TO records", kIndexes[0],
      kIndexes[1], kIndexes[2], kKeyIndexes2[0], kKeyIndexes2[1], kEntries2},
     {kKeysPostgres2, kKindsPostgres2, kKeyIndexes2[0], kKeyIndexes2[1], kEntries2},
     nullptr, {}, {}},
    {With(With(All(kChainSqlite3), "DROP VIEW entries"), kEntries3),
     With(With(All(kChainPostgres3), "DROP VIEW entries"), kEntries3),
     ChainExisting, kSetChainSqlite, kSetChainPostgres},
    {{}, All(kAppendOnlyPostgres4), nullptr, {}, {}},
    {{kRestoredColumn5, "DROP VIEW entries", kEntriesSqlite5}, {kRestoredColumn5, kEntriesPostgres5}, nullptr, {}, {}},
}};

#define ZEMO_RECORD_COLUMNS                                                                                  \
  "id, kind, at_us, host, user_name, user_claimed, program, version, adapter, serial, firmware, configuration, " \
  "before_values, sent_values, save_answer, verdict, differing, origin, restores, not_restored, restores_before"
enum Column {
  cId, cKind, cTime, cHost, cUser, cUserClaimed, cProgram, cVersion, cAdapter, cSerial, cFirmware, cConfiguration,
  cBefore, cSent, cSaveAnswer, cVerdict, cDiffering, cOrigin, cRestores, cNotRestored, cRestoresBefore, cCount
};

// As stored, in the order of Verdict; OutcomeUnknown is no record's, but
// the absence of an outcome.
constexpr std::array<std::string_view, 6> kVerdicts{"verified",      "differs",     "no answer",
                                                    "not confirmed", "interrupted", "not all restored"};
constexpr std::string_view kOutcomeUnknown = "interrupted, outcome unknown";
constexpr std::array<std::string_view, 3> kKinds{"read", "write", "outcome"};

std::string Encode(const Values &values) {
  Json object = Json::object();
  for (const Value &value : values)
    object[value.key] = value.value ? Json(*value.value) : Json(nullptr);
  return object.dump();
}

// The record `id` cannot be read: `what` says why.
[[noreturn]] void Damaged(std::int64_t id, const std::string &what) {
  throw StoreError("record " + std::to_string(id) + " of the journal cannot be read: " + what, false);
}

Values Decode(std::int64_t id, const Field &field) {
  Values values;
  if (!field)
    return values;
  if (field->size() > kMaxValuesText)
    Damaged(id, "a configuration of " + std::to_string(field->size()) + " bytes");
  const Json object = Json::parse(*field, nullptr, false);
  if (!object.is_object() || object.size() > kMaxValues)
    Damaged(id, "a configuration that is not a JSON object of at most " + std::to_string(kMaxValues) + " keys");
  for (const auto &[key, value] : object.items()) {
    if (value.is_null())
      values.push_back({key, std::nullopt});
    else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      values.push_back({key, value.get<std::uint32_t>()});
    else
      Damaged(id, "the value of " + key + " is not a number of 32 bits");
  }
  return values;
}

template <class T> std::optional<T> Number(std::int64_t id, const Field &field, const char *column) {
  if (!field)
    return std::nullopt;
  T number{};
  const char *end = field->data() + field->size();
  const auto [stop, error] = std::from_chars(field->data(), end, number);
  if (error != std::errc() || stop != end)
    Damaged(id, std::string("its ") + column + " is not a number in range");
  return number;
}

std::string Text(const Field &field) { return field.value_or(""); }

Param Optional(const std::optional<std::uint32_t> &value) {
  return value ? Param(std::int64_t{*value}) : Param(nullptr);
}

// Keys as a column keeps them: "SPEEDRS485 ADRRS485QZ".
std::string JoinKeys(const std::vector<std::string> &keys) {
  std::string text;
  for (const std::string &key : keys)
    text += (text.empty() ? "" : " ") + key;
  return text;
}
std::vector<std::string> SplitKeys(const Field &field) {
  const std::string text = Text(field);
  std::vector<std::string> keys;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    keys.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

} // namespace

std::span<const Migration> Migrations() { return kMigrations; }

// Every column of a record that its hash is made of, in the order of the
// canonical encoding (Journal.h); the record's hash follows them in
// kInsert and kChainRows. A key already there: the record was appended
// before, by a commit whose answer did not come; nothing is added, and
// kIdOfKey gives its id. Version 3's columns are the migration's that
// chains the records there, before the later ones exist.
#define ZEMO_CHAIN_COLUMNS_3                                                                                     \
  "id, prev_hash, kind, at_us, host, user_name, user_claimed, program, version, adapter, serial, firmware, "     \
  "configuration, answered, before_values, sent_values, save_answer, verdict, differing, origin, restores, "    \
  "record_key, completes, not_restored"
#define ZEMO_CHAIN_COLUMNS ZEMO_CHAIN_COLUMNS_3 ", restores_before"
const std::string_view kInsert =
    "INSERT INTO records (" ZEMO_CHAIN_COLUMNS ", hash) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, "
    "$23, $24, $25, $26) ON CONFLICT (record_key) DO NOTHING RETURNING id";
const std::string_view kChainRows =
    "SELECT " ZEMO_CHAIN_COLUMNS ", hash FROM records WHERE id > $1 ORDER BY id LIMIT $2";
const std::string_view kChainRows3 = "SELECT " ZEMO_CHAIN_COLUMNS_3 " FROM records WHERE id > $1 ORDER BY id LIMIT $2";
const std::string_view kHead = "SELECT id, hash FROM records ORDER BY id DESC LIMIT 1";
const std::string_view kCount = "SELECT count(*) FROM records";
const std::string_view kChainStart = "SELECT through_id, at_us FROM chain_start";
const std::string_view kStartChain = "INSERT INTO chain_start (through_id, at_us) VALUES ($1, $2)";
const std::string_view kLoginUser = "SELECT session_user";
const std::string_view kIdOfKey = "SELECT id FROM records WHERE record_key = $1";
const std::string_view kById = "SELECT " ZEMO_RECORD_COLUMNS " FROM entries WHERE id = $1";
const std::string_view kNewest = "SELECT " ZEMO_RECORD_COLUMNS " FROM entries ORDER BY id DESC LIMIT $1";
const std::string_view kNewestOfAdapter =
    "SELECT " ZEMO_RECORD_COLUMNS " FROM entries WHERE adapter = $1 ORDER BY id DESC LIMIT $2";
const std::string_view kNewestOfSerial =
    "SELECT " ZEMO_RECORD_COLUMNS " FROM entries WHERE serial = $1 ORDER BY id DESC LIMIT $2";
const std::string_view kWritesOfSerial = "SELECT " ZEMO_RECORD_COLUMNS " FROM entries"
                                         " WHERE serial = $1 AND kind = 'write' AND id < $2 ORDER BY id DESC LIMIT $3";
const std::string_view kWrites =
    "SELECT " ZEMO_RECORD_COLUMNS " FROM entries WHERE kind = 'write' AND id > $1 ORDER BY id LIMIT $2";
const std::string_view kInForceAt = "SELECT " ZEMO_RECORD_COLUMNS " FROM entries"
                                    " WHERE serial = $1 AND at_us <= $2 AND answered > 0"
                                    " ORDER BY at_us DESC, id DESC LIMIT 1";
// For each of the first $2 serials above $1 that have an entry holding a
// value, the newest such entry: by id, the journal's order, since a time
// is only as good as the clock of the machine that recorded it; a write
// without its outcome after it is newer, since what the adapter holds since
// is not known. The serials come from the index alone; one without such an
// entry is passed over.
const std::string_view kLastKnown =
    "SELECT " ZEMO_RECORD_COLUMNS " FROM entries WHERE id IN ("
    " SELECT newest FROM ("
    "  SELECT known.serial, (SELECT later.id FROM entries later WHERE later.serial = known.serial"
    "   AND (later.answered > 0 OR later.kind = 'write' AND later.verdict IS NULL)"
    "   ORDER BY later.id DESC LIMIT 1) AS newest"
    "  FROM (SELECT DISTINCT serial FROM records WHERE serial > $1) known) answered"
    " WHERE newest IS NOT NULL ORDER BY serial LIMIT $2)"
    " ORDER BY serial";
const std::string_view kServerClock = "SELECT CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000000 AS BIGINT)";

std::vector<Param> Params(const Record &record, std::int64_t id, const std::string &prevHash) {
  const bool write = record.kind == Kind::Write, outcome = record.kind == Kind::Outcome;
  std::int64_t answered = 0;
  for (const Value &value : record.configuration)
    answered += value.value.has_value();
  const auto text = [](const std::string &value) { return value.empty() ? Param(nullptr) : Param(value); };
  return {
      id,
      prevHash,
      std::string(kKinds[static_cast<std::size_t>(record.kind)]),
      std::int64_t{record.time.time_since_epoch().count()},
      record.host,
      record.user,
      std::int64_t{record.userClaimed},
      record.program,
      record.version,
      record.adapter,
      Optional(record.serial),
      record.firmware,
      Encode(record.configuration),
      answered,
      write ? Param(Encode(record.before)) : Param(nullptr),
      write || outcome ? Param(Encode(record.sent)) : Param(nullptr),
      Optional(record.saveAnswer),
      outcome ? Param(std::string(kVerdicts[static_cast<std::size_t>(record.verdict)])) : Param(nullptr),
      outcome ? Param(JoinKeys(record.differing)) : Param(nullptr),
      record.origin,
      record.restores ? Param(*record.restores) : Param(nullptr),
      text(record.key),
      text(record.completes),
      outcome ? Param(JoinKeys(record.notRestored)) : Param(nullptr),
      write && record.restores && record.restored != Restored::Unsaid
          ? Param(std::int64_t{record.restored == Restored::BeforeIt})
          : Param(nullptr),
  };
}

Record FromRow(const Row &row) {
  if (row.size() != cCount || !row[cId])
    throw StoreError("the journal gave a row of " + std::to_string(row.size()) + " columns", false);
  Record record;
  const std::int64_t id = *Number<std::int64_t>(0, row[cId], "id");
  record.id = id;
  const std::string kind = Text(row[cKind]);
  if (kind != "read" && kind != "write")
    Damaged(id, "its kind is '" + kind + "'");
  record.kind = kind == "write" ? Kind::Write : Kind::Read;
  record.time = TimePoint(std::chrono::microseconds(Number<std::int64_t>(id, row[cTime], "time").value_or(0)));
  record.host = Text(row[cHost]);
  record.user = Text(row[cUser]);
  record.userClaimed = Text(row[cUserClaimed]) != "0";
  record.program = Text(row[cProgram]);
  record.version = Text(row[cVersion]);
  record.adapter = Text(row[cAdapter]);
  record.serial = Number<std::uint32_t>(id, row[cSerial], "serial number");
  record.firmware = Text(row[cFirmware]);
  record.configuration = Decode(id, row[cConfiguration]);
  record.before = Decode(id, row[cBefore]);
  record.sent = Decode(id, row[cSent]);
  record.saveAnswer = Number<std::uint32_t>(id, row[cSaveAnswer], "save answer");
  if (record.kind == Kind::Write && !row[cVerdict]) {
    record.verdict = Verdict::OutcomeUnknown;
  } else if (record.kind == Kind::Write) {
    const std::string verdict = Text(row[cVerdict]);
    const auto known = std::find(kVerdicts.begin(), kVerdicts.end(), verdict);
    if (known == kVerdicts.end())
      Damaged(id, "its verdict is '" + verdict + "'");
    record.verdict = static_cast<Verdict>(known - kVerdicts.begin());
  }
  record.differing = SplitKeys(row[cDiffering]);
  record.notRestored = SplitKeys(row[cNotRestored]);
  record.origin = Text(row[cOrigin]);
  record.restores = Number<std::int64_t>(id, row[cRestores], "restored record");
  if (const auto before = Number<int>(id, row[cRestoresBefore], "restored configuration"); before && record.restores)
    record.restored = *before ? Restored::BeforeIt : Restored::Record;
  return record;
}

std::string ValuesProblem(const Values &values) {
  if (values.size() > kMaxValues)
    return std::to_string(values.size()) + " keys, more than " + std::to_string(kMaxValues);
  std::set<std::string_view> seen;
  for (const Value &value : values) {
    if (!FindParameter(value.key))
      return "'" + value.key + "' is not a key of the adapter's";
    if (!seen.insert(value.key).second)
      return value.key + " is given twice";
  }
  return {};
}

std::string_view VerdictText(Verdict verdict) {
  return verdict == Verdict::OutcomeUnknown ? kOutcomeUnknown : kVerdicts[static_cast<std::size_t>(verdict)];
}

} // namespace zemo::journal::schema

namespace zemo::journal {
std::string_view VerdictName(Verdict verdict) { return schema::VerdictText(verdict); }
} // namespace zemo::journal
