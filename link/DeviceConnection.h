#pragma once
// Listing, opening and settling: how the window comes to hold one open
// adapter whose configuration has been read. The window's show and
// device-change handlers are built from these two steps; the two flags are
// the window's own and the only connection state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the connection needs of the window.
class ConnectionHost {
public:
  virtual void AppendConsoleLine(const std::string &line) = 0;
  virtual void ReadConfiguration() = 0; // runs to its end
  // The adapter just opened, by its name as listed; its read follows.
  virtual void AdapterOpened(const std::string &name) = 0;
protected:
  ~ConnectionHost() = default;
};

enum class ListingCaller { Show, DeviceChange };

// Lists the attached adapters, appends one empty console line for each (at
// the window's show on Linux, an empty line and NoAdapterText() when there is
// none), and opens the first one with 500 ms time-outs. AdapterOpen changes
// only when an opening was attempted, or when a device change finds no
// adapter at all. An opening that succeeds is told to the host by name.
void ListAndOpen(ListingCaller caller, ConnectionHost &host, bool &adapterOpen);

// Starts the configuration read for a newly opened adapter, or closes the
// adapter whose renewed opening failed.
void Settle(ConnectionHost &host, bool adapterOpen, bool &configLoaded);

// The names of the attached adapters, as the transport library lists them;
// nothing when the listing fails.
std::optional<std::vector<std::string>> ListAdapterNames();

// Opens the adapter named `name` into DeviceHandle with the tool's 500 ms
// time-outs. The transport's result: 0 when open.
std::int32_t OpenAdapter(const char *name);
// The same into `handle`, for a program that holds several adapters open.
std::int32_t OpenAdapter(const char *name, std::uint32_t &handle);

#ifndef _WIN32
// What to tell the user when no adapter is listed: where adapters were
// looked for, why a place was not used, and how to make an adapter known.
std::string NoAdapterText();
#endif
