#pragma once
// What zemo-ctl needs of the operating system, one file per system
// (PlatformPosix.cpp, PlatformWin32.cpp); the rest of zemo-ctl is portable.
// Every text here is UTF-8.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The command line's arguments as UTF-8 (Windows hands argv over in the
// ANSI code page), and the console made ready for UTF-8 output until the
// program ends.
std::vector<std::string> Arguments(int argc, char **argv);

// Whether the file descriptor `fd` is a terminal (a console on Windows).
bool IsTerminal(int fd);

// The text of the file at `path`, once it is checked to be a regular file
// that the user (or the system's administrator) owns and no other user may
// change; read up to `most` + 1 bytes, so that a longer file shows.
// Otherwise why not, in `why`, and nothing.
std::optional<std::string> ReadOwnFile(const std::string &path, std::size_t most, std::string &why);

// What to say when the transport library cannot be loaded: its name and
// where it is looked for.
std::string NoTransportLibraryText();

// What to say when the transport library lists no adapter: where adapters
// are looked for, and how to make one known.
std::string NoAdapterText();

// What the listing left out and why: each line of the list of network
// adapters that is refused, or the list itself.
std::vector<std::string> ListingProblems();

// The help's paragraph on how adapters are named and made known.
std::string AdaptersHelp();

// The help's list of what ZEMO_JOURNAL may say.
std::string JournalHelp();

// How many files this process may hold open; first raised towards `wanted`
// when the system's limit for it is lower, as far as the system allows.
std::size_t FilesAllowed(std::size_t wanted);

// What to say of the network adapter `name` (behind a serial server) whose
// opening, or exchange, the transport library ended with `result`; nothing
// when `name` is no network adapter or the result is said as for any
// adapter.
std::optional<std::string> NetworkAdapterText(const std::string &name, std::int32_t result);

// The device an adapter of the listing leads to (for a network adapter its
// address), when there is one to show.
std::optional<std::string> AdapterDevice(const std::string &name);

// What to say of an adapter named `name` that is not listed because its
// device is gone (a link to an unplugged device), if that is why.
std::optional<std::string> GoneAdapterText(const std::string &name);

// The SHA-256 digest of `bytes`, by the system's cryptographic library
// (libcrypto; on Windows, CNG). Throws std::runtime_error when it fails.
std::array<unsigned char, 32> Sha256(std::string_view bytes);

} // namespace platform
