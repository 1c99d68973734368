// The journal's cases of a PostgreSQL server alone.
#include <libpq-fe.h>

#include <fstream>

#include "store_test.h"

namespace zemo::journal::test {
namespace {

// PostgreSQL only: the connection's settings, the user and the password
// too, from libpq's service file, named by PGSERVICEFILE.
class JournalServer : public JournalStore {};

TEST_P(JournalServer, ReachesTheServerThroughAServiceFile) {
  TempFolder folder;
  const std::string services = folder.path() + "/services.conf";
  {
    // The fresh store's settings, one a line.
    std::ofstream file(services);
    file << "[zemo-journal]\npassword=s3cr3t-pw\n";
    PQconninfoOption *settings = PQconninfoParse(m_store.location().c_str(), nullptr);
    ASSERT_TRUE(settings);
    for (const PQconninfoOption *setting = settings; setting->keyword; ++setting)
      if (setting->val)
        file << setting->keyword << '=' << setting->val << '\n';
    PQconninfoFree(settings);
  }
  setenv("PGSERVICEFILE", services.c_str(), 1);
  Opening opening = Journal::OpenAt("service=zemo-journal", kProgram);
  unsetenv("PGSERVICEFILE");
  ASSERT_TRUE(opening.journal) << opening.error;
  EXPECT_EQ(opening.journal->Where(), "PostgreSQL journal of service zemo-journal");
  const Result<std::int64_t> id = opening.journal->RecordRead(Read("zemo-a", 1, Config(9600, 1)));
  ASSERT_TRUE(id) << id.error;
  auto direct = Open();
  ASSERT_TRUE(direct);
  const auto found = direct->Find(*id.value);
  ASSERT_TRUE(found && found.value->has_value()) << found.error;
}

std::vector<StoreKind> Servers() {
  const std::vector<StoreKind> stores = StoresToTest();
  return {stores.begin() + 1, stores.end()};
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JournalServer);
INSTANTIATE_TEST_SUITE_P(, JournalServer, ::testing::ValuesIn(Servers()),
                         [](const auto &info) { return StoreName(info.param); });

} // namespace
} // namespace zemo::journal::test
