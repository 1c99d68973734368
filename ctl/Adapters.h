#pragma once
// zemo-ctl's work on adapters, through the same transport binding, listing,
// opening and command channel as the window: finding them, holding one
// open, reading its whole configuration (a write is in WriteRecord.h). Each
// adapter is held on a handle of its own, so that several can be worked on
// at once, one thread each.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Configuration.h"

// No adapter to work on: no transport library, none attached, the one named
// not attached, or it cannot be opened (in use by another program...).
class AdapterUnavailable : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The adapter is held open by another program.
class AdapterInUse : public AdapterUnavailable {
  using AdapterUnavailable::AdapterUnavailable;
};

// A command line that cannot be carried out as it stands; nothing was sent.
class WrongUse : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An adapter that left a command without any answer within its time-out:
// nothing after that command is sent to it.
class AdapterSilent : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A network adapter whose server closed the connection: said as such.
class ConnectionLost : public AdapterSilent {
  using AdapterSilent::AdapterSilent;
};

// The names of the attached adapters, in the library's order, possibly
// none; binds the transport library first. Throws AdapterUnavailable when
// there is no library.
std::vector<std::string> ListedAdapters();

// The same, but throws AdapterUnavailable, saying where adapters were looked
// for, when none is attached.
std::vector<std::string> AttachedAdapters();

// One adapter held open for the lifetime of this object, closed again at
// its end.
class HeldAdapter {
public:
  explicit HeldAdapter(const std::string &name); // throws AdapterUnavailable
  ~HeldAdapter();
  HeldAdapter(const HeldAdapter &) = delete;
  HeldAdapter &operator=(const HeldAdapter &) = delete;

  const std::string &name() const { return m_name; }
  // One exchange; throws AdapterSilent when nothing at all comes back.
  std::string Ask(const std::string &command);

private:
  std::string m_name;
  std::uint32_t m_handle = 0;
};

// What the adapter answered to every key with a query, by Parameters row;
// empty where it gave no value.
struct Readings {
  std::array<std::optional<std::uint32_t>, Parameters.size()> values;
  std::optional<std::string> firmware; // UTF-8

  std::optional<std::uint32_t> Serial() const; // SNUMBER's value
};

Readings ReadAll(HeldAdapter &adapter);
// The same into `readings`, key by key: what came before a silence stays.
void ReadAll(HeldAdapter &adapter, Readings &readings);

// How far a write got: an adapter keeps settings that it was sent but has
// not saved only until its power goes.
enum class Stage { kNotStarted, kUnsaved, kSaving, kSaved };

// The serial number the adapter reports, if it gives one.
std::optional<std::uint32_t> AskSerial(HeldAdapter &adapter);
