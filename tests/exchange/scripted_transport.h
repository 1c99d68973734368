// scripted_transport.h - an adapter played in-process through the tool's
// entry-point table: it records every command written and answers each from
// a script. Nothing else of the transport is involved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Transport.h"

namespace zemo::test {

struct ScriptedAdapter {
  // The answer to a command; a command not in the script gets none.
  std::map<std::string, std::string> answers;
  // When set, answers every command instead of the map.
  std::function<std::string(const std::string &)> answer;
  std::vector<std::string> commands; // every command written, in order
  std::string pending;               // what the next read delivers
};

// Binds the table to `adapter` for the life of the object, with DeviceHandle
// naming an open adapter; restores both afterwards.
class ScriptedTransport {
public:
  explicit ScriptedTransport(ScriptedAdapter &adapter);
  ~ScriptedTransport();
  ScriptedTransport(const ScriptedTransport &) = delete;
  ScriptedTransport &operator=(const ScriptedTransport &) = delete;

private:
  TransportEntryPoints m_saved;
  uint32_t m_savedHandle;
};

} // namespace zemo::test
