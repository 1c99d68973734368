// journal_appender ADAPTER COUNT: appends COUNT reads of ADAPTER to the
// journal ZEMO_JOURNAL names, as another program on the same journal does.
// Exit 0 when every one was recorded; otherwise 1, with the reason.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Journal.h"

using namespace zemo::journal;

int main(int argc, char **argv) {
  const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (count < 1 || count > 100000) {
    std::fputs("usage: journal_appender ADAPTER COUNT (1 to 100000)\n", stderr);
    return 1;
  }
  Opening opening = Journal::Open(Program{"journal_appender", "0"});
  if (!opening.journal) {
    std::fprintf(stderr, "%s\n", opening.error.c_str());
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    const auto id = opening.journal->RecordRead(
        ReadEntry{std::nullopt, argv[1], static_cast<std::uint32_t>(i), "ZEMO-2.14", {{"ADRRS485QZ", 10}}});
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error.c_str());
      return 1;
    }
  }
  return 0;
}
