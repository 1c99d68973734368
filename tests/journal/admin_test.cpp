// A team's PostgreSQL journal (PostgreSQL only): set up by its administrator
// from an empty database, then its technicians read and append and do
// nothing more, through psql too; each record's user is the server's login
// role, whatever the program says.
#include <unistd.h>

#include <algorithm>

#include "store_test.h"

namespace zemo::journal::test {
namespace {

class JournalAdmin : public JournalStore {
protected:
  // psql as `conninfo` says, running `sql`: its exit status, its output in `output`.
  static int Psql(const std::string &conninfo, const std::string &sql, std::string &output) {
    return RunProgram({"psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-c", sql}, output);
  }

  // A database of its own, owned by an administrator's role (`adminRole`:
  // its attributes), and a technician's login role; DropTeam removes them.
  struct Team {
    std::string database, admin, tech, server, asAdmin, asTech;
  };
  static Team MakeTeam(const std::string &name, const std::string &adminRole) {
    const std::string suffix = std::to_string(getpid());
    Team team{name + "_" + suffix, "journal_admin_" + suffix, "journal_tech_" + suffix, {}, {}, {}};
    postgres::AdminExec("CREATE ROLE " + team.admin + " " + adminRole);
    postgres::AdminExec("CREATE DATABASE " + team.database + " OWNER " + team.admin);
    postgres::AdminExec("CREATE ROLE " + team.tech + " LOGIN");
    team.server = postgres::TestServer() + " dbname=" + team.database;
    team.asAdmin = team.server + " user=" + team.admin;
    team.asTech = team.server + " user=" + team.tech;
    return team;
  }
  static void DropTeam(const Team &team) {
    postgres::AdminExec("DROP DATABASE " + team.database + " WITH (FORCE)");
    postgres::AdminExec("DROP ROLE " + team.tech);
    postgres::AdminExec("DROP ROLE " + team.admin);
  }
};

// A technician's journal made on first use in an empty database, as before
// setup, is taken over by the administrator's setup.
TEST_P(JournalAdmin, SetUpFromAnEmptyDatabaseLeavesTechniciansReadingAndAppendingOnly) {
  const Team team = MakeTeam("journal_setup", "LOGIN");
  const auto &[database, admin, tech, server, asAdmin, asTech] = team;
  std::string output;
  ASSERT_EQ(Psql(server, "GRANT CREATE ON SCHEMA public TO " + tech, output), 0) << output;
  {
    Opening firstUse = Journal::OpenAt(asTech, kProgram);
    ASSERT_TRUE(firstUse.journal) << firstUse.error;
    ASSERT_TRUE(firstUse.journal->RecordRead(Read("zemo-a", 7, Config(9600, 1)))) << "before setup";
  }
  std::int64_t recorded = 0;
  {
    Opening administered = Journal::OpenAt(asAdmin, kProgram, Use::SetUp);
    ASSERT_TRUE(administered.journal) << administered.error;
    const auto refused = administered.journal->SetUp();
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.error.find("setup needs a role that may create roles (CREATEROLE); " + admin + " may not"),
              std::string::npos)
        << refused.error;
    postgres::AdminExec("ALTER ROLE " + admin + " CREATEROLE");
    for (int again = 0; again < 2; ++again) { // the same once more: nothing changes
      const auto access = administered.journal->SetUp();
      ASSERT_TRUE(access) << access.error;
      EXPECT_EQ(access.value->owner, kOwnerRole);
      EXPECT_FALSE(access.value->ownerLogsIn);
      EXPECT_TRUE(access.value->refusesChanges);
    }
    EXPECT_EQ(administered.journal->Grant(tech).value, true);
    EXPECT_EQ(administered.journal->Grant(tech).value, false) << "a technician already";
  }
  {
    Opening opening = Journal::OpenAt(asTech, kProgram);
    ASSERT_TRUE(opening.journal) << opening.error;
    Journal &journal = *opening.journal;
    const auto id = journal.RecordRead(Read("zemo-a", 7, Config(9600, 1)));
    ASSERT_TRUE(id) << id.error;
    recorded = *id.value;
    const auto found = journal.Find(recorded);
    ASSERT_TRUE(found && found.value->has_value()) << found.error;
    EXPECT_EQ((*found.value)->user, tech) << "the login role, not the user of this machine";
    EXPECT_FALSE((*found.value)->userClaimed);
    const auto access = journal.WhoWrites();
    ASSERT_TRUE(access) << access.error;
    EXPECT_EQ(access.value->you, tech);
    EXPECT_FALSE(access.value->youCouldRewrite);
    EXPECT_NE(std::ranges::find(access.value->appenders, tech), access.value->appenders.end());
    EXPECT_EQ(std::ranges::find(access.value->rewriters, tech), access.value->rewriters.end());
    EXPECT_NE(std::ranges::find(access.value->rewriters, "zemo"), access.value->rewriters.end()) << "the superuser";
    const auto verified = journal.Verify();
    ASSERT_TRUE(verified) << verified.error;
    EXPECT_EQ(verified.value->fault, Verification::Fault::None) << verified.value->said;
    EXPECT_EQ(verified.value->held.records, 2);
  }

  // Past the journal: a technician may not change a record, nor may the
  // superuser while the triggers are there, even as replication.
  const std::string asSuperuser = server + " options='-c session_replication_role=replica'";
  for (const char *change : {"UPDATE records SET host = 'elsewhere'", "DELETE FROM records", "TRUNCATE records"}) {
    EXPECT_NE(Psql(asTech, change, output), 0) << change;
    EXPECT_NE(output.find("permission denied for table records"), std::string::npos) << change << ": " << output;
    EXPECT_NE(Psql(asSuperuser, change, output), 0) << change;
    EXPECT_NE(output.find("records of the journal are appended, never changed or deleted"), std::string::npos)
        << change << ": " << output;
  }
  // A record appended past the journal, claiming another user: the server
  // names its own.
  std::string appended;
  EXPECT_EQ(Psql(asTech,
                 "INSERT INTO records (id, kind, at_us, host, user_name, program, version, adapter, firmware,"
                 " configuration, answered, origin) VALUES (" + std::to_string(recorded + 1) +
                     ", 'read', 0, 'pc', 'boss', 'psql', '1', 'zemo-a', '', '{}', 0, '') RETURNING user_name, user_claimed",
                 appended),
            0)
      << appended;
  EXPECT_EQ(appended, tech + "|0\n");
  std::string count;
  EXPECT_EQ(Psql(asTech, "SELECT count(*) FROM records", count), 0) << count;
  EXPECT_EQ(count, "3\n");

  DropTeam(team);
}

// A team's journal a step behind this program (as after an update of the
// tool): a technician's role may not bring it up to date, and is told who
// does; the administrator's setup does, and its records still hold.
TEST_P(JournalAdmin, ATechnicianIsToldThatTheAdministratorBringsTheJournalUpToDate) {
  const Team team = MakeTeam("journal_behind", "LOGIN CREATEROLE");
  const auto &[database, admin, tech, server, asAdmin, asTech] = team;
  const auto setUp = [&] {
    Opening administered = Journal::OpenAt(asAdmin, kProgram, Use::SetUp);
    ASSERT_TRUE(administered.journal) << administered.error;
    const auto access = administered.journal->SetUp();
    ASSERT_TRUE(access) << access.error;
    ASSERT_TRUE(administered.journal->Grant(tech));
  };
  setUp();
  ASSERT_TRUE(Journal::OpenAt(asTech, kProgram).journal->RecordRead(Read("zemo-a", 7, Config(9600, 1))));
  // The last step taken back, as the superuser: its column (and the view
  // over it, which the step makes again), and the version.
  std::string output;
  ASSERT_EQ(Psql(server, "ALTER TABLE records DROP COLUMN restores_before CASCADE;"
                         " UPDATE journal_schema SET version = " + std::to_string(kSchemaVersion - 1),
                 output),
            0)
      << output;

  const Opening refused = Journal::OpenAt(asTech, kProgram);
  EXPECT_FALSE(refused.journal);
  EXPECT_NE(refused.error.find(" as " + tech + " has schema version " + std::to_string(kSchemaVersion - 1) +
                               " and this program needs " + std::to_string(kSchemaVersion) +
                               ", which this role may not bring it to: its administrator does, with zemo-ctl "
                               "journal setup of this version"),
            std::string::npos)
      << refused.error;

  setUp();
  Opening opening = Journal::OpenAt(asTech, kProgram);
  ASSERT_TRUE(opening.journal) << opening.error;
  ASSERT_TRUE(opening.journal->RecordRead(Read("zemo-a", 7, Config(9600, 2))));
  const auto history = opening.journal->History("", 10);
  ASSERT_TRUE(history) << history.error;
  EXPECT_EQ(history.value->size(), 2u);
  const auto verified = opening.journal->Verify();
  ASSERT_TRUE(verified) << verified.error;
  EXPECT_EQ(verified.value->fault, Verification::Fault::None) << verified.value->said;
  EXPECT_EQ(verified.value->held.records, 2);

  DropTeam(team);
}

// A technician whose role may not use the language the triggers are written
// in (its USAGE revoked from everyone) opens the journal and appends as
// before: the triggers run whoever fires them.
TEST_P(JournalAdmin, ATechnicianRefusedTheTriggersLanguageAppendsAllTheSame) {
  const Team team = MakeTeam("journal_no_language", "LOGIN CREATEROLE");
  {
    Opening administered = Journal::OpenAt(team.asAdmin, kProgram, Use::SetUp);
    ASSERT_TRUE(administered.journal) << administered.error;
    ASSERT_TRUE(administered.journal->SetUp());
    ASSERT_TRUE(administered.journal->Grant(team.tech));
  }
  std::string output;
  ASSERT_EQ(Psql(team.server, "REVOKE USAGE ON LANGUAGE plpgsql FROM PUBLIC", output), 0) << output;
  Opening opening = Journal::OpenAt(team.asTech, kProgram);
  ASSERT_TRUE(opening.journal) << opening.error;
  EXPECT_EQ(opening.error, "");
  const std::int64_t id = Append(*opening.journal, Read("zemo-a", 7, Config(9600, 1)));
  const auto found = opening.journal->Find(id);
  ASSERT_TRUE(found && found.value->has_value()) << found.error;
  EXPECT_EQ((*found.value)->user, team.tech);
  DropTeam(team);
}

// A role's name goes to the server as a parameter, quoted there: one with
// quotes, a semicolon and SQL in it is granted as it is, and runs nothing.
TEST_P(JournalAdmin, GrantTakesAnyRoleAsItIsNamed) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  const auto refused = journal->Grant("anna");
  EXPECT_FALSE(refused);
  ASSERT_TRUE(journal->SetUp());
  const std::string role = "tech \"O'Neil\"; DROP TABLE records; --" + std::to_string(getpid());
  std::string quoted = "\"";
  for (const char c : role)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  postgres::AdminExec("CREATE ROLE " + quoted + " LOGIN");
  const auto granted = journal->Grant(role);
  EXPECT_EQ(granted.value, true) << granted.error;
  std::string literal = "'";
  for (const char c : role)
    literal += c == '\'' ? std::string("''") : std::string(1, c);
  literal += "'";
  EXPECT_EQ(postgres::AdminValue("SELECT pg_has_role(" + literal + ", 'zemo_technicians', 'MEMBER')"), "t");
  EXPECT_TRUE(journal->History("", 1)) << "the records are there";
  postgres::AdminExec("DROP ROLE " + quoted);

  struct Case {
    std::string role, said;
  };
  for (const Case &c : {Case{"no_such_technician", "no role no_such_technician on the server"},
                        Case{std::string(64, 'a'), "a role's name is 1 to 63 bytes"}, Case{"", "1 to 63 bytes"}}) {
    const auto notGranted = journal->Grant(c.role);
    EXPECT_FALSE(notGranted) << c.role;
    EXPECT_NE(notGranted.error.find(c.said), std::string::npos) << notGranted.error;
  }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JournalAdmin);
INSTANTIATE_TEST_SUITE_P(, JournalAdmin, ::testing::ValuesIn(Servers()),
                         [](const auto &info) { return StoreName(info.param); });

} // namespace
} // namespace zemo::journal::test
