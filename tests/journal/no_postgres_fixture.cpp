// Builds without a PostgreSQL store (Windows): no test server, ever.
#include <stdexcept>

#include "store_fixture.h"

namespace zemo::journal::test::postgres {

std::string TestServer() { return {}; }
std::string MakeSchema(std::string &) { throw std::logic_error("no PostgreSQL in this build"); }
void DropSchema(void *, const std::string &) {}
void Exec(void *&, const std::string &, const std::string &) { throw std::logic_error("no PostgreSQL in this build"); }

} // namespace zemo::journal::test::postgres
