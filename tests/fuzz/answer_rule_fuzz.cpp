// The rule by which an answer carries a value (ParseAnswer), against a
// reading of its own. Input: a byte n, then n % 24 bytes of key, then the
// reply.
#include <charconv>
#include <string>
#include <string_view>

#include "Exchange.h"
#include "fuzz_check.h"

namespace {

// "#KEY=", blanks, an optional plus sign, then a maximal run of digits that
// fits in 32 bits.
std::optional<std::uint32_t> Reference(std::string_view reply, std::string_view key) {
  const std::string head = "#" + std::string(key) + "=";
  if (!reply.starts_with(head)) return std::nullopt;
  std::string_view rest = reply.substr(head.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t\n\v\f\r"), rest.size()));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view key = input.substr(0, data[0] % 24);
  const std::string_view reply = input.substr(key.size());
  FUZZ_CHECK(ParseAnswer(reply, key) == Reference(reply, key));
  return 0;
}
