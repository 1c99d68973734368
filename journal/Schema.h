#pragma once
// The journal's schema, the same in every store: its numbered migrations,
// the statements the journal runs, and a record's columns.
//
// One table, records: a row per read, per write (appended before its first
// set command) and per write's outcome (after it), appended; the queries read
// the view entries, where each write carries its outcome. A configuration is
// kept as a JSON object of dictionary keys in the order read or sent, null
// for a key the adapter did not answer: {"SPEEDRS485":19200,"ADRRS485QZ":null}.
// Times are microseconds since 1970-01-01 UTC.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Journal.h"
#include "Store.h"

namespace zemo::journal::schema {

// Every step, oldest first; the schema's version is the number of steps.
std::span<const Migration> Migrations();

// The statements. Those that return records return their columns in the
// order FromRow takes them.
extern const std::string_view kInsert;        // a record's parameters (Params); returns its id, or no row
extern const std::string_view kIdOfKey;       // $1 a record's key: its id
extern const std::string_view kById;          // $1 id
extern const std::string_view kNewest;        // $1 limit
extern const std::string_view kNewestOfAdapter; // $1 adapter, $2 limit
extern const std::string_view kNewestOfSerial;  // $1 serial, $2 limit
extern const std::string_view kWritesOfSerial; // $1 serial, $2 below this id, $3 limit: newest first
extern const std::string_view kWrites;        // $1 above this id, $2 limit: oldest first
extern const std::string_view kInForceAt;     // $1 serial, $2 time
extern const std::string_view kLastKnown;     // $1 the serial to start after (-1: all), $2 how many serials
extern const std::string_view kServerClock;   // PostgreSQL only: the server's clock in microseconds

// kInsert's parameters for `record` (its id is given by the store).
std::vector<Param> Params(const Record &record);

// The record a row holds; throws StoreError naming the record when a column
// cannot be read (a value out of range, a configuration that is no JSON of
// the journal's).
Record FromRow(const Row &row);

// Why `values` cannot be recorded (a key that is not the dictionary's, twice
// the same key, too many); empty when they can.
std::string ValuesProblem(const Values &values);

} // namespace zemo::journal::schema
