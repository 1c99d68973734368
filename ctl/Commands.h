#pragma once
// zemo-ctl's commands, each returning the program's exit code (Help.h).
// Errors that end a command are thrown: AdapterUnavailable, AdapterSilent,
// WrongUse (Adapters.h), ProfileError (Profile.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Fleet.h"
#include "Journaling.h"

int List(bool asJson);
int Read(const std::optional<std::string> &named, bool all, bool asJson);
int Write(const std::string &profile, const std::optional<std::string> &named, bool all, bool asJson);
// What write would change, by queries alone: exit 0 nothing, 3 something.
int Diff(const std::string &profile, const std::optional<std::string> &named, bool all, bool asJson);
// `first` and `second` as given: ADAPTER COMMAND, or COMMAND alone.
int Send(const std::optional<std::string> &first, const std::optional<std::string> &second);
int Presets(bool asJson);
#ifndef _WIN32 // Linux's device links
struct AttachOptions;
int AttachCommand(const std::string &device, const AttachOptions &options);
int DetachCommand(const std::string &name);
int UdevRuleCommand(const std::string &device, bool install, bool force);
#endif

// The journal's commands (JournalCommands.cpp, ReportCommand.cpp); none
// needs an adapter but restore. What they refuse exits kWrongUse, the
// journal off or unavailable too.
int History(const std::optional<std::string> &adapterOrSerial, bool asJson, std::size_t limit);
// Exactly one of the three: `beforeLastWrite`, `at` (a time as ParseTime
// takes it) or `record`.
int Restore(const std::string &adapter, bool beforeLastWrite, const std::optional<std::string> &at,
            const std::optional<std::int64_t> &record, bool asJson);
// What report gives: a line per serial number, or --json, --csv, or the
// page of --html FILE ("-": standard output), whose serial numbers not read
// for more than `staleDays` are stale.
struct ReportForm {
  bool json = false, csv = false;
  std::optional<std::string> html;
  int staleDays = 30;
};
int Report(const std::optional<std::string> &profile, const ReportForm &form);
// journal setup, grant, verify, status (JournalAdmin.cpp). verify: exit 0
// when every record holds, kDiffers at the first that does not.
int JournalSetUp();
int JournalGrant(const std::string &role);
int JournalVerify(bool asJson);
int JournalStatus(bool asJson);

// Shared by the commands that work on adapters.
// The adapter named, which must be attached, or else the only one attached
// (else WrongUse, saying `usage`).
std::string ChooseAdapter(const std::optional<std::string> &named, const std::string &usage);
// The work on one adapter, with what cannot be done (AdapterSilent,
// AdapterUnavailable) said as its result, `notDone` its outcome.
AdapterResult Guarded(const std::string &name, const char *notDone, const std::function<AdapterResult()> &work);
// Writes `settings` to the adapter held (WriteProfile), as Progress allows,
// and records the write in the journal, for a restore with the keys of its
// record that it cannot write back; its result as write reports it.
AdapterResult WriteJournaled(HeldAdapter &held, const std::vector<Setting> &settings, Progress &progress,
                             RunJournal &journal, const std::string &origin, const std::optional<Restoring> &restores,
                             const std::vector<std::string> &notRestored = {});
