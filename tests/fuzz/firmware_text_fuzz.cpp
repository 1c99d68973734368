// The firmware text of a FWVERSION answer (FirmwareText): the ten bytes after
// "#FWVERSION=", cut at the answer's ";" or a zero byte, each byte one character.
#include <algorithm>
#include <string>
#include <string_view>

#include "AdapterText.h"
#include "Exchange.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::u16string text = FirmwareText(reply);

  // The rule read afresh: nothing below 12 bytes; bytes 12 to 21 (counting
  // from 1) up to the first ";" or zero byte. The prefix itself is not checked.
  std::string_view expected;
  if (reply.size() >= 12) {
    expected = reply.substr(11, 10);
    expected = expected.substr(0, std::min(expected.find('\0'), expected.find(';')));
  }
  FUZZ_CHECK(text.size() == expected.size());
  FUZZ_CHECK(text == FromAdapterText(expected));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(expected[i]);
    if (byte < 0x80) FUZZ_CHECK(text[i] == byte);
    FUZZ_CHECK(text[i] != u'\0' && text[i] != u';');
  }
  return 0;
}
