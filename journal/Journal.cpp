#include "Journal.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "Dictionary.h"
#include "Platform.h"
#include "Schema.h"
#include "Store.h"

namespace zemo::journal {
namespace {

using std::chrono::steady_clock;

Deadline NextDeadline() { return steady_clock::now() + kBound; }

// A libpq key=value string begins with a keyword and "=" ("host=...").
bool IsKeywordString(std::string_view text) {
  const std::size_t name = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_");
  if (name == 0 || name == std::string_view::npos)
    return false;
  const std::size_t equals = text.find_first_not_of(" \t", name);
  return equals != std::string_view::npos && text[equals] == '=';
}

bool IsPostgres(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://") || IsKeywordString(location);
}

// The lead bytes of UTF-8 and the bytes each takes, with the range of the
// byte after it (the one that tells an overlong form, a surrogate or a code
// point above U+10FFFF from a character); the bytes after that are 80 to BF.
struct Lead {
  unsigned char first, last;
  std::size_t length;
  unsigned char low, high;
};
constexpr Lead kLeads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// The length of the character at the start of `text`; 0 when it is none.
std::size_t CharacterLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(0) != 0 && byte(0) < 0x80)
    return 1;
  for (const Lead &lead : kLeads) {
    if (byte(0) < lead.first || byte(0) > lead.last)
      continue;
    if (text.size() < lead.length || byte(1) < lead.low || byte(1) > lead.high)
      return 0;
    for (std::size_t i = 2; i < lead.length; ++i)
      if ((byte(i) & 0xC0) != 0x80)
        return 0;
    return lead.length;
  }
  return 0;
}

// `text` as valid UTF-8 of at most `limit` bytes, without NUL: each byte of
// a broken sequence becomes U+FFFD, and a longer text is cut at a character.
// The adapter's firmware text and the names come from outside, and a store
// refuses what is not UTF-8 (PostgreSQL), or gives it back unlike the rest.
std::string Clean(std::string_view text, std::size_t limit = kMaxText) {
  std::string clean;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = CharacterLength(text.substr(at));
    const std::string_view character = length ? text.substr(at, length) : std::string_view("\xEF\xBF\xBD");
    if (clean.size() + character.size() > limit)
      break;
    clean += character;
    at += length ? length : 1;
  }
  return clean;
}

TimePoint Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::optional<std::uint32_t> SerialNumber(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long long number = std::stoull(std::string(text));
  if (number > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::vector<Record> Records(const std::vector<Row> &rows) {
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const Row &row : rows)
    records.push_back(schema::FromRow(row));
  return records;
}

std::optional<Record> First(const std::vector<Row> &rows) {
  if (rows.empty())
    return std::nullopt;
  return schema::FromRow(rows.front());
}

// What every record says of the adapter, from a read's or a write's entry.
template <class Entry> Record Begun(Kind kind, const Entry &entry) {
  Record record;
  record.kind = kind;
  record.time = entry.time.value_or(Now());
  record.adapter = entry.adapter;
  record.serial = entry.serial;
  record.firmware = entry.firmware;
  return record;
}

// What the caller asked for cannot be recorded or queried; nothing reaches
// the store.
struct Refused {
  std::string why;
};

void CheckLimit(std::size_t limit) {
  if (limit < 1 || limit > kMaxHistory)
    throw Refused{"a count of " + std::to_string(limit) + " records, not 1 to " + std::to_string(kMaxHistory)};
}

void CheckValues(const Values &values, const char *what) {
  if (std::string why = schema::ValuesProblem(values); !why.empty())
    throw Refused{std::string(what) + ": " + why};
}

void CheckText(const std::string &text, const char *what) {
  if (text.size() > kMaxText)
    throw Refused{std::string(what) + " of " + std::to_string(text.size()) + " bytes, more than " +
                  std::to_string(kMaxText)};
}

} // namespace

Values FromAnswers(const std::array<std::optional<std::uint32_t>, Parameters.size()> &answers,
                   std::span<const std::uint8_t> asked) {
  Values values;
  for (const std::uint8_t row : asked)
    if (row < Parameters.size() && Settable(Parameters[row]))
      values.push_back({std::string(Parameters[row].key), answers[row]});
  return values;
}

Values FromSettings(const std::vector<Setting> &settings) {
  Values values;
  for (const Setting &setting : settings)
    values.push_back({std::string(setting.parameter->key), setting.value});
  return values;
}

Opening Journal::Open(const Program &program) { return OpenAt(platform::Variable("ZEMO_JOURNAL"), program); }

Opening Journal::OpenAt(std::string_view location, const Program &program) {
  Opening opening;
  if (location == "off") {
    opening.off = true;
    return opening;
  }
  const Deadline deadline = NextDeadline();
  std::string where;
  try {
    std::unique_ptr<Store> store;
    if (IsPostgres(location)) {
      store = OpenPostgresStore(std::string(location), deadline, where);
    } else {
      std::string path(location.empty() ? platform::DefaultPath() : location);
      if (path.empty()) {
        opening.error = "no journal: no absolute folder for it in the environment (set ZEMO_JOURNAL)";
        return opening;
      }
      // As UTF-8 both ways: a plain string is the ANSI code page's on Windows.
      const std::u8string absolute =
          std::filesystem::absolute(std::u8string(path.begin(), path.end())).lexically_normal().u8string();
      path.assign(absolute.begin(), absolute.end());
      where = "SQLite journal " + path;
      std::string openAs;
      if (const std::string why = platform::PrepareFile(path, openAs); !why.empty()) {
        opening.error = where + " refused: " + why;
        return opening;
      }
      store = OpenSqliteStore(openAs, deadline);
    }
    store->Migrate(schema::Migrations(), deadline);
    opening.journal.reset(new Journal(std::move(store), where, program));
    opening.journal->m_serverClock = IsPostgres(location);
  } catch (const std::exception &error) {
    opening.error = error.what();
  }
  return opening;
}

Journal::Journal(std::unique_ptr<Store> store, std::string where, Program program)
    : m_store(std::move(store)), m_where(std::move(where)),
      m_program{Clean(program.name), Clean(program.version)}, m_host(Clean(platform::HostName())),
      m_user(Clean(platform::UserName())) {}

Journal::~Journal() = default;

template <class T, class Query> Result<T> Journal::Guarded(Query query) {
  const std::lock_guard lock(m_mutex);
  Result<T> result;
  try {
    if (!m_failure.empty() && steady_clock::now() < m_retryAt) {
      result.error = m_failure + " (not tried again for " + std::to_string(kRetryAfter.count()) + " s)";
      return result;
    }
    m_failure.clear();
    result.value = query(NextDeadline());
  } catch (const Refused &refused) {
    result.error = m_where + ": not recorded: " + refused.why;
  } catch (const StoreError &error) {
    result.error = error.what();
    if (error.unanswered()) {
      m_failure = error.what();
      m_retryAt = steady_clock::now() + kRetryAfter;
    }
  } catch (const std::exception &error) {
    result.error = m_where + ": " + error.what();
  }
  return result;
}

Result<std::int64_t> Journal::Append(Record record) {
  return Guarded<std::int64_t>([&](Deadline deadline) {
    CheckText(record.adapter, "an adapter name");
    CheckText(record.origin, "an origin");
    CheckValues(record.configuration, "the configuration");
    CheckValues(record.before, "the configuration before");
    CheckValues(record.sent, "the values sent");
    for (const std::string &key : record.differing)
      if (!FindParameter(key))
        throw Refused{"a differing key '" + key + "' that is not the adapter's"};
    if (record.adapter.empty())
      throw Refused{"no adapter name"};
    record.adapter = Clean(record.adapter);
    record.firmware = Clean(record.firmware);
    record.origin = Clean(record.origin);
    record.host = m_host;
    record.user = m_user;
    record.program = m_program.name;
    record.version = m_program.version;
    const std::vector<Param> params = schema::Params(record);
    const std::vector<Row> rows = m_store->Run(schema::kInsert, params, deadline);
    if (rows.size() != 1 || !rows[0].size() || !rows[0][0])
      throw StoreError(m_where + " gave no id for the record appended", false);
    return std::stoll(*rows[0][0]);
  });
}

Result<std::int64_t> Journal::RecordRead(const ReadEntry &entry) {
  Record record = Begun(Kind::Read, entry);
  record.configuration = entry.configuration;
  return Append(std::move(record));
}

Result<std::int64_t> Journal::RecordWrite(const WriteEntry &entry) {
  Record record = Begun(Kind::Write, entry);
  record.configuration = entry.readBack;
  record.before = entry.before;
  record.sent = entry.sent;
  record.saveAnswer = entry.saveAnswer;
  record.verdict = entry.verdict;
  record.differing = entry.differing;
  record.origin = entry.origin;
  record.restores = entry.restores;
  return Append(std::move(record));
}

Result<std::vector<Record>> Journal::History(std::string_view adapterOrSerial, std::size_t limit) {
  return Guarded<std::vector<Record>>([&](Deadline deadline) {
    CheckLimit(limit);
    const auto count = static_cast<std::int64_t>(limit);
    if (adapterOrSerial.empty()) {
      const Param params[] = {count};
      return Records(m_store->Run(schema::kNewest, params, deadline));
    }
    // As names are kept: what is not UTF-8 is looked for as recorded.
    const Param byAdapter[] = {Clean(adapterOrSerial, adapterOrSerial.size() * 3), count};
    std::vector<Record> records = Records(m_store->Run(schema::kNewestOfAdapter, byAdapter, deadline));
    if (const auto serial = SerialNumber(adapterOrSerial)) {
      // An adapter may be named by its serial number: both, merged by id.
      const Param bySerial[] = {std::int64_t{*serial}, count};
      for (Record &record : Records(m_store->Run(schema::kNewestOfSerial, bySerial, deadline)))
        records.push_back(std::move(record));
      std::sort(records.begin(), records.end(), [](const Record &a, const Record &b) { return a.id > b.id; });
      records.erase(std::unique(records.begin(), records.end(),
                                [](const Record &a, const Record &b) { return a.id == b.id; }),
                    records.end());
      if (records.size() > limit)
        records.resize(limit);
    }
    return records;
  });
}

Result<std::optional<Record>> Journal::Find(std::int64_t id) {
  return Guarded<std::optional<Record>>([&](Deadline deadline) {
    const Param params[] = {id};
    return First(m_store->Run(schema::kById, params, deadline));
  });
}

Result<std::optional<Record>> Journal::LastWrite(std::uint32_t serial) {
  return Guarded<std::optional<Record>>([&](Deadline deadline) {
    const Param params[] = {std::int64_t{serial}};
    return First(m_store->Run(schema::kLastWrite, params, deadline));
  });
}

Result<std::optional<Record>> Journal::InForceAt(std::uint32_t serial, TimePoint time) {
  return Guarded<std::optional<Record>>([&](Deadline deadline) {
    const Param params[] = {std::int64_t{serial}, std::int64_t{time.time_since_epoch().count()}};
    return First(m_store->Run(schema::kInForceAt, params, deadline));
  });
}

Result<std::vector<Record>> Journal::LastKnown(std::optional<std::uint32_t> after, std::size_t limit) {
  return Guarded<std::vector<Record>>([&](Deadline deadline) {
    CheckLimit(limit);
    const Param params[] = {after ? std::int64_t{*after} : std::int64_t{-1}, static_cast<std::int64_t>(limit)};
    return Records(m_store->Run(schema::kLastKnown, params, deadline));
  });
}

Result<TimePoint> Journal::Clock() {
  if (!m_serverClock)
    return {Now(), {}};
  return Guarded<TimePoint>([&](Deadline deadline) {
    const std::vector<Row> rows = m_store->Run(schema::kServerClock, {}, deadline);
    const std::string text = rows.size() == 1 && rows[0].size() == 1 ? rows[0][0].value_or("") : "";
    std::int64_t microseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), microseconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      throw StoreError(m_where + " gave no time for its clock", false);
    return TimePoint(std::chrono::microseconds(microseconds));
  });
}

} // namespace zemo::journal
