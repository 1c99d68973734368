#pragma once
// The command channel: one command written and one answer read on the open
// adapter, and the rule by which an answer carries a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The most one read may deliver.
constexpr std::size_t kReplyMax = 4096;

// Writes `command` whole to the adapter that DeviceHandle names (no
// terminator, no line end), then reads one answer: the bytes that single
// read delivered, at most kReplyMax, possibly none. Results of the transport
// calls are not examined; nothing is retried or purged.
std::string Exchange(const std::string &command);

// The same on the adapter that `handle` names, for a program that holds
// several adapters open at once, each on a thread of its own.
std::string Exchange(std::uint32_t handle, const std::string &command);
// The same, with the transport's result: the write's when it failed, else
// the read's.
std::string Exchange(std::uint32_t handle, const std::string &command, std::int32_t &result);

// The value of an answer "#KEY=<number>...": the reply must begin with "#",
// `key` and "=", then white space and a plus sign may precede the digits of
// an unsigned 32-bit number. A minus sign, no digits, or a number above
// 4294967295 gives no value. What follows the digits is not checked.
std::optional<std::uint32_t> ParseAnswer(std::string_view reply, std::string_view key);

// The text of an answer "#KEY=<text>;": what follows "=", up to the first ";"
// or zero byte, or to the end. No text when the reply does not begin with
// "#", `key` and "=".
std::optional<std::string> AnswerText(std::string_view reply, std::string_view key);

// The firmware text of a FWVERSION answer as the window's panel shows it:
// the received bytes from the 12th to the 21st (those after "#FWVERSION="),
// stopping at the answer's ";" or a zero byte; empty when fewer than 12 bytes
// came.
std::u16string FirmwareText(std::string_view reply);
