#pragma once
// zemo-ctl's commands, each returning the program's exit code (Help.h).
// Errors that end a command are thrown: AdapterUnavailable, AdapterSilent,
// WrongUse (Adapters.h), ProfileError (Profile.h).

#include <optional>
#include <string>

int List(bool asJson);
int Read(const std::optional<std::string> &named, bool all, bool asJson);
int Write(const std::string &profile, const std::optional<std::string> &named, bool all, bool asJson);
// What write would change, by queries alone: exit 0 nothing, 3 something.
int Diff(const std::string &profile, const std::optional<std::string> &named, bool all, bool asJson);
// `first` and `second` as given: ADAPTER COMMAND, or COMMAND alone.
int Send(const std::optional<std::string> &first, const std::optional<std::string> &second);
int Presets(bool asJson);
int AttachCommand(const std::string &device);
int DetachCommand(const std::string &name);
int UdevRuleCommand(const std::string &device, bool install, bool force);
