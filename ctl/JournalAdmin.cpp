// journal setup, grant, verify and status: the journal itself, rather than
// what it records (Journaling.h; the chain and who may write: Chain.h).
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Help.h"
#include "Terminal.h"

namespace journal = zemo::journal;
using nlohmann::ordered_json;

namespace {

std::string Numbered(std::int64_t id) { return "#" + std::to_string(id); }

// Who may write, as status says it, a line each.
std::vector<std::string> AccessLines(const journal::Access &access) {
  // An empty owner picks the single line, since the lines below name database roles, which such a
  // journal does not have. JournalStatus prints whatever comes back, so both shapes must be whole
  // lines of their own.
  if (access.owner.empty()) // SQLite: a file of the user's alone
    return {"who:      " + access.you + ", whose file it is (an SQLite journal is opened only by its owner); whoever "
                                        "can write the file could change records: verify finds a record changed, "
                                        "and only a head kept elsewhere a journal rewritten from some record on"};
  const std::string none = "(none)";
  // Each label is padded to ten characters, to line up with those that JournalStatus prints first.
  // The labels joined to a bare choice of two literals are made strings beforehand, as two
  // character pointers cannot be added.
  return {"you:      " + access.you + (access.youCouldRewrite ? ", who could change or delete records" : ""),
          "owner:    " + access.owner +
              (access.ownerLogsIn ? ", which can log in: its sessions could change records (zemo-ctl journal setup)"
                                  : ", as whom no one logs in"),
          std::string("changes:  ") + (access.refusesChanges ? "refused by the database, whoever asks"
                                                             : "not refused by triggers: zemo-ctl journal setup"),
          "append:   " + (access.appenders.empty() ? none : Join(access.appenders, ", ")),
          "rewrite:  " + (access.rewriters.empty() ? none : Join(access.rewriters, ", ")) +
              " (superusers and members of the owner)"};
}

ordered_json AccessJson(const journal::Access &access) {
  // JournalStatus merges these keys into its own object, where an equal key would replace the one
  // already there: a new name must not be journal, schemaVersion, records or head. An empty owner
  // becomes null, so a reader need not treat "" as a role.
  return {{"you", access.you},
          {"youCouldRewrite", access.youCouldRewrite},
          {"owner", access.owner.empty() ? ordered_json(nullptr) : ordered_json(access.owner)},
          {"ownerLogsIn", access.ownerLogsIn},
          {"refusesChanges", access.refusesChanges},
          {"appenders", access.appenders},
          {"rewriters", access.rewriters}};
}

ordered_json HeadJson(const journal::ChainHead &head) {
  // An id of 0 stands for no head and gives null. Verification passes the last record that held,
  // so null there can also mean that the very first record is at fault.
  return head.id ? ordered_json{{"record", head.id}, {"hash", head.hash}} : ordered_json(nullptr);
}

const char *FaultName(journal::Verification::Fault fault) {
  using Fault = journal::Verification::Fault;
  // No default case, so compilers that check enum switches can point out a fault added without a
  // name. None leaves the switch for the last return, though JournalVerify writes a null fault
  // instead of asking for its name.
  switch (fault) {
  case Fault::None:
    break;
  case Fault::Unreadable:
    return "unreadable";
  case Fault::Changed:
    return "changed";
  case Fault::Missing:
    return "missing";
  case Fault::OutOfOrder:
    return "outOfOrder";
  }
  return "none";
}

} // namespace

int JournalSetUp() {
  // Quiet, because Queried throws the reason when the journal cannot be opened: otherwise it would
  // be said twice. The journal lives in this object, which must therefore outlast the reference
  // taken from it.
  const RunJournal opened(true, journal::Use::SetUp);
  // This variable hides the namespace alias of the same name only where it stands alone. Before
  // "::" the language looks for namespaces and types, so journal::Access still resolves.
  journal::Journal &journal = Queried(opened);
  // Answered throws when the setup fails, so the lines below, which tell of it as done, are
  // printed only after it succeeded.
  const journal::Access access = Answered(journal.SetUp());
  Print(journal.Where() + " is set up: its records belong to " + access.owner + ", as whom no one logs in; the " +
        "technicians of " + std::string(journal::kTechniciansRole) +
        " may read and append them, and no one may change or delete one");
  Print("make each technician's login role one of them: zemo-ctl journal grant ROLE");
  return kDone;
}

int JournalGrant(const std::string &role) {
  const RunJournal opened(true, journal::Use::Reading);
  journal::Journal &journal = Queried(opened);
  const std::string group(journal::kTechniciansRole);
  // Answered takes the value out of the result, so false here means that the role was a member
  // before, not that the grant failed: a failure has already thrown. Both answers exit with kDone,
  // and a script may repeat the command.
  Print(Answered(journal.Grant(role)) ? role + " is now one of " + group + ": it may read and append records of " +
                                            journal.Where()
                                      : role + " is one of " + group + " already");
  return kDone;
}

int JournalVerify(bool asJson) {
  const RunJournal opened(true, journal::Use::Reading);
  journal::Journal &journal = Queried(opened);
  const journal::Access access = Answered(journal.WhoWrites());
  // A broken chain is an answer, not a failed query: it comes back as a fault in the value and
  // leads to kDiffers. Answered throws only when the check itself gave no result.
  const journal::Verification found = Answered(journal.Verify());
  const bool holds = found.fault == journal::Verification::Fault::None;
  // Said before either form of the result and whether or not the chain holds. It goes through Say,
  // not Print, so that with --json standard output still carries just the object.
  if (access.youCouldRewrite)
    Say("warning: " + access.you + ", as whom this runs, could itself change or delete records (" +
        (access.owner.empty() ? std::string("its file is yours") : "a superuser or the records' owner") +
        "): a journal rewritten from some record on would hold here; only a head kept elsewhere tells that");
  if (asJson) {
    // With a fault, records and head cover only what held before it, not the whole journal. The
    // empty cases become null: a first of 0, no chaining of older records, no fault.
    ordered_json object{{"journal", journal.Where()},
                        {"holds", holds},
                        {"records", found.held.records},
                        {"first", found.first ? ordered_json(found.first) : nullptr},
                        {"head", HeadJson(found.held)},
                        {"chainedThrough", found.chainedThrough ? ordered_json(*found.chainedThrough) : nullptr},
                        {"chainedAt", found.chainedAt ? ordered_json(journal::FormatTime(*found.chainedAt)) : nullptr},
                        {"fault", holds ? ordered_json(nullptr)
                                        : ordered_json{{"kind", FaultName(found.fault)},
                                                       {"record", found.faultRecord},
                                                       {"said", found.said}}},
                        {"youCouldRewrite", access.youCouldRewrite}};
    PrintJson(object);
    return holds ? kDone : kDiffers;
  }
  const journal::ChainHead &held = found.held;
  // Used below only for two or more records. With 3 held, the first 5 and the last 7, it reads "3
  // records #5 to #7 hold", after "all " when the chain is whole and after "; before it, the "
  // when a fault follows them.
  const std::string count = std::to_string(held.records) + " records " + Numbered(found.first) + " to " +
                            Numbered(held.id) + " hold";
  if (holds)
    Print(journal.Where() + ": " +
          (held.records == 0 ? "no records yet" : held.records == 1 ? "its one record holds, " + Numbered(held.id)
                                                                    : "all " + count));
  else
    Print(journal.Where() + ": " + found.said +
          (held.records == 0   ? ""
           : held.records == 1 ? "; before it, record " + Numbered(held.id) + " holds"
                               : "; before it, the " + count));
  // Printed after a fault too, and is then the last record that held. With no record held there is
  // no hash to show.
  if (held.records)
    Print("the chain's head: " + Numbered(held.id) + " " + held.hash);
  // Both are optional and both are dereferenced, so both are tested.
  if (found.chainedThrough && found.chainedAt)
    Print("the records up to " + Numbered(*found.chainedThrough) + " were made before the chain, and chained " +
          "when the journal was brought up to date, " + journal::FormatTime(*found.chainedAt) +
          ": the chain holds them as they were then");
  return holds ? kDone : kDiffers;
}

int JournalStatus(bool asJson) {
  const RunJournal opened(true, journal::Use::Reading);
  journal::Journal &journal = Queried(opened);
  // Both queries come before any output, so one that fails throws without leaving half a status
  // behind.
  const journal::ChainHead head = Answered(journal.Head());
  const journal::Access access = Answered(journal.WhoWrites());
  if (asJson) {
    ordered_json object{{"journal", journal.Where()},
                        {"schemaVersion", journal::kSchemaVersion},
                        {"records", head.records},
                        {"head", HeadJson(head)}};
    // Adds the access keys after those above, as ordered_json keeps the order of insertion.
    object.update(AccessJson(access));
    PrintJson(object);
    return kDone;
  }
  Print("journal:  " + journal.Where());
  // The constant this program is built with, not a number asked of the journal here.
  Print("schema:   version " + std::to_string(journal::kSchemaVersion));
  // The count and head are reported without checking the chain, which is why the line points to
  // verify. An empty journal shows just "records:  0".
  Print("records:  " + std::to_string(head.records) +
        (head.id ? ", the last " + Numbered(head.id) + " " + head.hash + " (zemo-ctl journal verify proves them)"
                 : ""));
  for (const std::string &line : AccessLines(access))
    Print(line);
  return kDone;
}
