// Finding a protocol by the identifier the adapter reports.
#include <set>

#include <gtest/gtest.h>

#include "ProtocolCatalogue.h"

TEST(Catalogue, FindsARowByTheWholeIdentifier) {
  const struct {
    std::uint32_t id;
    const char *readName; // null: no row
  } cases[] = {
      {0, nullptr},          {1, nullptr},          {2, "Bar Code"}, {3, "Tenzo-M"},
      {36, "36"},            {60, "СЭТ-1М"},        {62, "XK3118K5"}, {63, nullptr},
      {259, nullptr},        // its low 8 bits are 3
      {0xFFFFFF02, nullptr}, // and these 2
  };
  for (const auto &c : cases) {
    const ProtocolRow *row = FindProtocol(c.id);
    if (!c.readName) {
      EXPECT_EQ(row, nullptr) << c.id;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_STREQ(row->readName, c.readName) << c.id;
  }
}

// A second row with the same identifier could never be found.
TEST(Catalogue, IdentifiersAreUnique) {
  std::set<std::uint8_t> seen;
  for (const ProtocolRow &row : ProtocolCatalogue)
    EXPECT_TRUE(seen.insert(row.id).second) << int{row.id};
}

// The menu offers every row that has a group exactly once, and nothing else.
TEST(Catalogue, TheMenuOffersEachGroupedRowOnce) {
  std::multiset<std::uint8_t> offered(MenuOrder.begin(), MenuOrder.end()), grouped;
  for (const ProtocolRow &row : ProtocolCatalogue)
    if (row.group)
      grouped.insert(row.id);
  EXPECT_EQ(offered, grouped);
}
