// zemo-ctl and a team's PostgreSQL journal (ctl.postgresql runs these against
// a server of their own, tests/journal/with_postgres.sh; skipped without
// one): the administrator's setup and grant, a technician's records named by
// the server, and verify and status as each of them sees the journal.
#include <unistd.h>

#include "ctl_support.h"
#include "store_fixture.h"

namespace {

namespace server = zemo::journal::test::postgres;

class CtlJournalTeam : public ZemoCtl {
protected:
  void SetUp() override {
    if (server::TestServer().empty())
      GTEST_SKIP() << "no PostgreSQL server given (ZEMO_TEST_POSTGRES)";
  }
};

TEST_F(CtlJournalTeam, AnAdministratorSetsItUpAndATechniciansRecordsAreProven) {
  const std::string suffix = std::to_string(getpid());
  const std::string database = "ctl_team_" + suffix, admin = "ctl_admin_" + suffix, tech = "ctl_tech_" + suffix;
  server::AdminExec("CREATE ROLE " + admin + " LOGIN CREATEROLE");
  server::AdminExec("CREATE DATABASE " + database + " OWNER " + admin);
  server::AdminExec("CREATE ROLE " + tech + " LOGIN");
  const std::string journal = server::TestServer() + " dbname=" + database;
  {
    const ScopedEnv asAdmin("ZEMO_JOURNAL", (journal + " user=" + admin).c_str());
    const Outcome setup = Ctl({"journal", "setup"});
    EXPECT_EQ(setup.exit, 0) << setup.err;
    EXPECT_NE(setup.out.find("is set up: its records belong to zemo_journal_owner, as whom no one logs in"),
              std::string::npos)
        << setup.out;
    const Outcome grant = Ctl({"journal", "grant", tech});
    EXPECT_EQ(grant.exit, 0) << grant.err;
    EXPECT_NE(grant.out.find(tech + " is now one of zemo_technicians"), std::string::npos) << grant.out;
    const Outcome unknown = Ctl({"journal", "grant", "nobody_" + suffix});
    EXPECT_EQ(unknown.exit, 2);
    EXPECT_NE(unknown.err.find("no role nobody_" + suffix + " on the server"), std::string::npos) << unknown.err;
  }
  {
    const ScopedEnv asTech("ZEMO_JOURNAL", (journal + " user=" + tech).c_str());
    const auto sim = StartSim("sim");
    ASSERT_EQ(Ctl({"read", "sim-1"}).exit, 0);
    ASSERT_EQ(Ctl({"write", Profile(R"({"ADRRS485QZ": 77})"), "sim-1"}).exit, 0);
    const Outcome history = Ctl({"history"});
    EXPECT_NE(history.out.find(" " + tech + "@"), std::string::npos) << history.out;
    EXPECT_NE(history.out.find(" (host as claimed; zemo-ctl "), std::string::npos) << history.out;
    const Outcome verify = Ctl({"journal", "verify"});
    EXPECT_EQ(verify.exit, 0) << verify.err;
    EXPECT_NE(verify.out.find(": all 3 records #1 to #3 hold"), std::string::npos) << verify.out;
    EXPECT_EQ(verify.err, "") << "a technician cannot rewrite records: no warning";
    const Outcome status = Ctl({"journal", "status"});
    EXPECT_EQ(status.exit, 0) << status.err;
    for (const std::string &line : std::vector<std::string>{"schema:   version 5\n", "records:  3, the last #3 ",
                                   "you:      " + tech + "\n", "owner:    zemo_journal_owner, as whom no one logs in\n",
                                   "changes:  refused by the database, whoever asks\n", "append:   "})
      EXPECT_NE(status.out.find(line), std::string::npos) << line << " in " << status.out;
  }
  // The superuser could rewrite the records itself: verify says so.
  const ScopedEnv asSuperuser("ZEMO_JOURNAL", journal.c_str());
  const Outcome verify = Ctl({"journal", "verify", "--json"});
  EXPECT_EQ(verify.exit, 0) << verify.err;
  EXPECT_NE(verify.err.find("warning: zemo, as whom this runs, could itself change or delete records (a superuser "
                            "or the records' owner)"),
            std::string::npos)
      << verify.err;
  EXPECT_EQ(json::parse(verify.out)["youCouldRewrite"], true);

  server::AdminExec("DROP DATABASE " + database + " WITH (FORCE)");
  server::AdminExec("DROP ROLE " + tech);
  server::AdminExec("DROP ROLE " + admin);
}

} // namespace
