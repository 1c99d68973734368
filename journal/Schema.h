#pragma once
// The journal's schema, the same in every store: its numbered migrations,
// the statements the journal runs, and a record's columns.
//
// One table, records: a row per read, per write (appended before its first
// set command) and per write's outcome (after it), appended, each chained to
// the one before (Chain.h); the queries read the view entries, where each
// write carries its outcome. chain_start: up to which record, and when, the
// records made before the chain were chained. A configuration is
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
extern const std::string_view kInsert;        // a record's parameters (Params) and its hash; returns its id, or no row
extern const std::string_view kIdOfKey;       // $1 a record's key: its id
extern const std::string_view kChainRows;     // $1 the id to start after, $2 how many: kInsert's columns, by id
extern const std::string_view kChainRows3;    // the same, of the columns hashed at version 3, without the hash
extern const std::string_view kHead;          // the last record's id and hash; no row when there is none
extern const std::string_view kCount;         // how many records
extern const std::string_view kChainStart;    // where the chain begins: the last id chained at the migration, when
extern const std::string_view kStartChain;    // $1 that id (or NULL), $2 when
extern const std::string_view kLoginUser;     // PostgreSQL only: the session's login role
extern const std::string_view kById;          // $1 id
extern const std::string_view kNewest;        // $1 limit
extern const std::string_view kNewestOfAdapter; // $1 adapter, $2 limit
extern const std::string_view kNewestOfSerial;  // $1 serial, $2 limit
extern const std::string_view kWritesOfSerial; // $1 serial, $2 below this id, $3 limit: newest first
extern const std::string_view kWrites;        // $1 above this id, $2 limit: oldest first
extern const std::string_view kInForceAt;     // $1 serial, $2 time
extern const std::string_view kLastKnown;     // $1 the serial to start after (-1: all), $2 how many serials
extern const std::string_view kServerClock;   // PostgreSQL only: the server's clock in microseconds

// kInsert's parameters for `record` as record `id`, after the record whose
// hash is `prevHash`, but for the last: its own hash (Chain.h).
std::vector<Param> Params(const Record &record, std::int64_t id, const std::string &prevHash);

// The record a row holds; throws StoreError naming the record when a column
// cannot be read (a value out of range, a configuration that is no JSON of
// the journal's).
Record FromRow(const Row &row);

// The chain (Chain.h; Chain.cpp). The hash before the first record.
inline constexpr std::string_view kFirstPrevious = "0000000000000000000000000000000000000000000000000000000000000000";
// The hash of the record whose columns of kChainRows are `fields` (its own
// hash after them is not read).
std::string RowHash(std::span<const Field> fields);
// Appends `record` after the last record, as the one after it, in a
// Transaction of the store's: kInsert's rows.
std::vector<Row> AppendChained(Store &store, const Record &record, Deadline deadline);
// Readies `store` for AppendChained: its statements prepared (and the store
// readied as Store::Prepare does) and the last record read once (the
// store's caches of the table warmed).
void ReadyToAppend(Store &store, Deadline deadline);
// Version 3's migration: chains the records there, in id order, with
// `setChain` (a page of them, a JSON array of [id, prev_hash, hash]), and
// says so in chain_start.
void ChainExisting(Store &store, std::string_view setChain, Deadline deadline);

// Why `values` cannot be recorded (a key that is not the dictionary's, twice
// the same key, too many); empty when they can.
std::string ValuesProblem(const Values &values);

} // namespace zemo::journal::schema
