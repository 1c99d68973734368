// The command channel, and reading and writing the configuration, against an
// adapter scripted in-process and a recording stand-in for the window.
#include <gtest/gtest.h>

#include <optional>

#include "Configuration.h"
#include "Exchange.h"
#include "recording_controls.h"
#include "scripted_transport.h"

namespace {

using zemo::test::RecordingControls;
using zemo::test::ScriptedAdapter;
using zemo::test::ScriptedTransport;
using Log = std::vector<std::string>;

// A reply here is a C string and ends at its first zero byte, so replies that contain one are
// checked after the loop with an explicit length. No value means the reply must be rejected.
struct AnswerCase {
  const char *reply;
  const char *key;
  std::optional<uint32_t> value;
};

// Blanks and a single plus sign may come before the digits, and whatever follows the digits is
// ignored, so "9600xyz" gives 9600. The key has to match whole and in case: when SPEEDRS485 is
// asked for, neither SPEEDRS48 nor SPEEDRS485QZ will do.
TEST(ParseAnswer, AcceptsOnlyHashKeyEqualsAndAnUnsigned32BitNumber) {
  const AnswerCase cases[] = {
      {"#SPEEDRS485=9600;", "SPEEDRS485", 9600},
      {"#SPEEDRS485=9600", "SPEEDRS485", 9600},
      {"#SPEEDRS485= 9600;", "SPEEDRS485", 9600},
      {"#SPEEDRS485=\t 9600;", "SPEEDRS485", 9600},
      {"#SPEEDRS485=+9600;", "SPEEDRS485", 9600},
      {"#SPEEDRS485= +9600;", "SPEEDRS485", 9600},
      {"#SPEEDRS485=00960;", "SPEEDRS485", 960},
      {"#SPEEDRS485=9600xyz", "SPEEDRS485", 9600},
      {"#SNUMBER=4294967295;", "SNUMBER", 4294967295u},
      {"#SNUMBER=0;", "SNUMBER", 0},
      {" #SPEEDRS485=9600;", "SPEEDRS485", std::nullopt},
      {"#speedrs485=9600;", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS485=;", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS485=", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS485= ;", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS232=9600;", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS485QZ=9600;", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS48=9600;", "SPEEDRS485", std::nullopt},
      {"SPEEDRS485=9600;", "SPEEDRS485", std::nullopt},
      {"", "SPEEDRS485", std::nullopt},
      {"#ERROR;", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS485=+ 9600;", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS485=++9600;", "SPEEDRS485", std::nullopt},
      {"#SPEEDRS485=+;", "SPEEDRS485", std::nullopt},
      // A minus sign or a number beyond 32 bits would be shown and saved wrong.
      {"#SNUMBER=-1;", "SNUMBER", std::nullopt},
      {"#SNUMBER=+-1;", "SNUMBER", std::nullopt},
      {"#SNUMBER=4294967296;", "SNUMBER", std::nullopt},
      {"#SNUMBER=99999999999999999999;", "SNUMBER", std::nullopt},
  };
  for (const AnswerCase &c : cases)
    EXPECT_EQ(ParseAnswer(c.reply, c.key), c.value) << '"' << c.reply << "\" for " << c.key;
  // A zero byte ends the number as any non-digit does, so the result is 1 and not 12. The literal
  // is split after \0 because "\02" would be read as one octal escape; the length 14 keeps the
  // bytes behind the zero in the string.
  EXPECT_EQ(ParseAnswer(std::string("#ADRRS485=1\0" "2;", 14), "ADRRS485"), 1u);
  // With the zero byte ahead of the first digit there is no number at all.
  EXPECT_EQ(ParseAnswer(std::string("#ADRRS485=\0" "2;", 13), "ADRRS485"), std::nullopt);
}

// The text is taken by position and the key is not looked at: "garbage-xx-" is eleven bytes long,
// so "version" comes out. A semicolon, a zero byte or the end of the reply stops the text before
// its ten bytes are full, and a reply of eleven bytes or fewer gives an empty text.
TEST(FirmwareText, TenBytesAfterTheFirstElevenUpToTheAnswersEnd) {
  const struct {
    std::string reply;
    std::u16string text;
  } cases[] = {
      {"#FWVERSION=ZEMO-2.14;", u"ZEMO-2.14"},
      {"#FWVERSION=2.1;", u"2.1"},
      {"#FWVERSION=ZEMO-2.140;", u"ZEMO-2.140"},
      {"#FWVERSION=;", u""},
      {"#FWVERSION=2.1;tail", u"2.1"},
      {"#FWVERSION=ABCDEFGHIJKLMNOP;", u"ABCDEFGHIJ"},
      {"#FWVERSION=", u""},
      {"#FWVERSION", u""},
      {"", u""},
      {"#FWVERSION=X", u"X"},
      {std::string("#FWVERSION=AB\0CD;", 17), u"AB"},
      {std::string("#FWVERSION=\0ABC;", 16), u""},
      {"#FWVERSION=\xc2\xe5\xf0\xf1\xe8\xff 3;", u"Версия 3"},
      {"garbage-xx-version", u"version"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(FirmwareText(c.reply), c.text) << c.reply;
}

// Unlike FirmwareText this checks the key, has no ten-byte limit and hands the bytes back
// undecoded. An empty text and no text are different results: "#FWVERSION=;" gives the first,
// "#FWVERSION;" without its equals sign the second.
TEST(AnswerText, WhatFollowsKeyAndEqualsUpToTheEnd) {
  const struct {
    std::string reply;
    std::optional<std::string> text;
  } cases[] = {
      {"#FWVERSION=ZEMO-2.14;", "ZEMO-2.14"},
      {"#FWVERSION=ZEMO-2.14 build 7 of a long text;", "ZEMO-2.14 build 7 of a long text"},
      {"#FWVERSION=\xc2\xe5\xf0;tail", "\xc2\xe5\xf0"},
      {std::string("#FWVERSION=AB\0CD;", 17), "AB"},
      {"#FWVERSION=AB", "AB"},
      {"#FWVERSION=;", ""},
      {"#FWVERSION;", std::nullopt},
      {"#ERROR;", std::nullopt},
      {"garbage-xx-version", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(AnswerText(c.reply, "FWVERSION"), c.text) << c.reply;
}

TEST(Exchange, WritesTheCommandAloneAndReturnsWhatOneReadDelivered) {
  ScriptedAdapter adapter;
  adapter.answers["SNUMBER=?;"] = "#SNUMBER=5;";
  adapter.answers["LONG=?;"] = std::string(5000, 'x');
  ScriptedTransport transport(adapter);

  EXPECT_EQ(Exchange("SNUMBER=?;"), "#SNUMBER=5;");
  EXPECT_EQ(Exchange(""), "");
  // One read delivers at most kReplyMax of the 5000 bytes. The rest stays in the scripted
  // adapter's pending until the next write replaces it.
  EXPECT_EQ(Exchange("LONG=?;").size(), kReplyMax);
  // What the first read left is not taken up: the next command's read
  // delivers its own answer, or nothing.
  EXPECT_EQ(Exchange("UNKNOWN=?;"), "");
  // The empty command is in the log as well: it is written like the others, not skipped. The
  // comparison is byte for byte, so a line end or zero byte added to a command would fail here.
  EXPECT_EQ(adapter.commands, (Log{"SNUMBER=?;", "", "LONG=?;", "UNKNOWN=?;"}));
}

// ---- Reading ----------------------------------------------------------------

const Log kQueries{"SNUMBER=?;",       "FWVERSION=?;",      "SPEEDRS485=?;",   "SPEEDRS485QZ=?;", "SPEEDRS232=?;",
                   "PARITYRS485=?;",   "PARITYRS232=?;",    "PARITYRS485QZ=?;", "STOPRS485=?;",   "STOPRS232=?;",
                   "STOPRS485QZ=?;",   "POLLPERIODRS232=?;", "POLLPERIODRS485=?;", "ACTIVEPORT=?;", "ADRRS485=?;",
                   "ADRRS232=?;",      "ADRRS485QZ=?;",     "FIXWEIGHTIB=?;",  "PROTOCOL485=?;"};

// Reads with `adapter` and returns the changes made to the controls.
Log Read(ScriptedAdapter &adapter, uint8_t protocolId = 0) {
  // Has to be bound before ReadConfiguration runs; it restores the entry-point table when this
  // function returns.
  ScriptedTransport transport(adapter);
  RecordingControls controls;
  ReadConfiguration(controls, protocolId);
  // Checked here so that each test using this helper also proves that the queries and their order
  // do not depend on the answers. The commands pile up in the adapter, so a second call with the
  // same one would fail.
  EXPECT_EQ(adapter.commands, kQueries);
  return controls.log;
}

// Speeds are shown as positions in a list: 19200 is item 2 and 115200 item 5. The period is
// divided by 1000, so 5000 shows as 5, while parity, stop bits, port, addresses and protocol show
// the number received.
TEST(ReadConfiguration, AFullAnswerFillsEveryControlInOrder) {
  ScriptedAdapter adapter;
  adapter.answer = [](const std::string &query) {
    const std::map<std::string, std::string> values{
        {"SNUMBER", "2140117"},   {"SPEEDRS485", "19200"}, {"SPEEDRS485QZ", "115200"}, {"SPEEDRS232", "4800"},
        {"PARITYRS485", "2"},     {"PARITYRS232", "0"},    {"PARITYRS485QZ", "1"},     {"STOPRS485", "1"},
        {"STOPRS232", "0"},       {"STOPRS485QZ", "0"},    {"POLLPERIODRS232", "9000"}, {"POLLPERIODRS485", "5000"},
        {"ACTIVEPORT", "0"},      {"ADRRS485", "12"},      {"ADRRS232", "200"},        {"ADRRS485QZ", "234"},
        {"FIXWEIGHTIB", "1"},     {"PROTOCOL485", "8"}};
    const std::string key = query.substr(0, query.find('='));
    // FWVERSION is not in the table, so it has to be answered before values.at, which throws for a
    // key it lacks. A query for an unforeseen key thus fails the test instead of passing as
    // silence.
    if (key == "FWVERSION")
      return std::string("#FWVERSION=ZEMO-2.14;");
    return "#" + key + "=" + values.at(key) + ";";
  };
  // The RS-232 answers differ from the RS-485 ones and change nothing.
  EXPECT_EQ(Read(adapter), (Log{"pSn=2140117", "pFw=ZEMO-2.14", "cbSpeedExt=2", "cbSpeedQz=5", "rgParity485=2",
                                "rgParityQz=1", "rgStop485=1", "rgStopQz=0", "sePeriod=5", "rgExtInt=0",
                                "edAdr485=12", "edAdrQz=234", "cbFixIB=checked", "edProtocol=8"}));
}

// Each row answers one query and leaves the others silent, so a change in the log can only come
// from that answer. Speeds must be in the list (14400 is not), parity stops at 2, stop bits and
// port at 1, addresses at 255. Periods are brought into 1..600 instead of being refused: 1500
// gives 1, 700000 gives 700 and then 600. FIXWEIGHTIB takes 2 as checked.
TEST(ReadConfiguration, EachAnswerIsAppliedOnlyWhenAcceptedAndInRange) {
  const struct {
    const char *query;
    const char *reply;
    const char *change; // nullptr: the control keeps what it showed
  } cases[] = {
      {"SPEEDRS485=?;", "#SPEEDRS485=14400;", nullptr},
      {"SPEEDRS485=?;", "#SPEEDRS485=4800;", "cbSpeedExt=0"},
      {"SPEEDRS485=?;", "#SPEEDRS485=115200;", "cbSpeedExt=5"},
      {"SPEEDRS485QZ=?;", "#SPEEDRS485QZ=9600;", "cbSpeedQz=1"},
      {"SPEEDRS485QZ=?;", "#SPEEDRS485QZ=0;", nullptr},
      {"PARITYRS485=?;", "#PARITYRS485=2;", "rgParity485=2"},
      {"PARITYRS485=?;", "#PARITYRS485=3;", nullptr},
      {"PARITYRS485QZ=?;", "#PARITYRS485QZ=3;", nullptr},
      {"STOPRS485=?;", "#STOPRS485=2;", nullptr},
      {"STOPRS485QZ=?;", "#STOPRS485QZ=1;", "rgStopQz=1"},
      {"ACTIVEPORT=?;", "#ACTIVEPORT=1;", "rgExtInt=1"},
      {"ACTIVEPORT=?;", "#ACTIVEPORT=2;", nullptr},
      {"ADRRS485=?;", "#ADRRS485=0;", "edAdr485=0"},
      {"ADRRS485=?;", "#ADRRS485=255;", "edAdr485=255"},
      {"ADRRS485=?;", "#ADRRS485=256;", nullptr},
      {"ADRRS485QZ=?;", "#ADRRS485QZ=256;", nullptr},
      {"POLLPERIODRS485=?;", "#POLLPERIODRS485=1500;", "sePeriod=1"},
      {"POLLPERIODRS485=?;", "#POLLPERIODRS485=999;", "sePeriod=1"},
      {"POLLPERIODRS485=?;", "#POLLPERIODRS485=700000;", "sePeriod=600"},
      {"POLLPERIODRS485=?;", "#POLLPERIODRS485=4294967295;", "sePeriod=600"},
      {"FIXWEIGHTIB=?;", "#FIXWEIGHTIB=2;", "cbFixIB=checked"},
      {"FIXWEIGHTIB=?;", "#FIXWEIGHTIB=0;", "cbFixIB=unchecked"},
      {"SNUMBER=?;", "#SNUMBER=4294967295;", "pSn=4294967295"},
      {"SNUMBER=?;", "#SNUMBER=-1;", nullptr},
      {"SNUMBER=?;", "#SNUMBER=4294967296;", nullptr},
      // The catalogue decides over the whole number: 259 is not 3.
      {"PROTOCOL485=?;", "#PROTOCOL485=259;", "edProtocol=259"},
      {"PROTOCOL485=?;", "#PROTOCOL485=60;", "edProtocol=60"},
      // Answers for another key, or garbage, are nobody's.
      {"SPEEDRS485=?;", "#SPEEDRS232=9600;", nullptr},
      {"ADRRS485=?;", "#ERROR;", nullptr},
      // The RS-232 side is read and never shown.
      {"SPEEDRS232=?;", "#SPEEDRS232=9600;", nullptr},
      {"PARITYRS232=?;", "#PARITYRS232=1;", nullptr},
      {"STOPRS232=?;", "#STOPRS232=1;", nullptr},
      {"POLLPERIODRS232=?;", "#POLLPERIODRS232=5000;", nullptr},
      {"ADRRS232=?;", "#ADRRS232=7;", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedAdapter adapter;
    adapter.answers[c.query] = c.reply;
    // The firmware panel is set even when FWVERSION gets no answer, so this entry is in the log of
    // each row.
    Log expected{"pFw="};
    // The log follows the order of the queries. SNUMBER is asked before FWVERSION, so its change
    // goes ahead of "pFw="; the other keys are asked later and go behind it. rfind with position 0
    // tests for a prefix.
    if (c.change)
      expected.insert(std::string(c.query).rfind("SNUMBER", 0) == 0 ? expected.begin() : expected.end(), c.change);
    EXPECT_EQ(Read(adapter), expected);
  }
}

// A missing answer does not end the read early: the helper still expects all nineteen queries.
// Controls that show numbers keep what they had, while the firmware text is set to whatever came,
// here nothing.
TEST(ReadConfiguration, ASilentAdapterGetsAllQueriesAndOnlyEmptiesTheFirmwarePanel) {
  ScriptedAdapter adapter;
  EXPECT_EQ(Read(adapter), (Log{"pFw="}));
}

TEST(ReadConfiguration, AnswersOneCommandLateShowNothing) {
  // Each answer arrives for the query before it: every one is for another key.
  ScriptedAdapter adapter;
  std::string previous;
  // Captured by reference, `previous` lives on between queries: SNUMBER gets nothing, FWVERSION
  // gets "#SNUMBER=1;", SPEEDRS485 gets "#FWVERSION=1;". The value 1 would be in range for most
  // keys, so only the key check keeps it off the controls.
  adapter.answer = [&previous](const std::string &query) {
    std::string late = previous;
    previous = "#" + query.substr(0, query.find('=')) + "=1;";
    return late;
  };
  EXPECT_EQ(Read(adapter), (Log{"pFw="})); // "#SNUMBER=1;" holds no twelfth byte
}

// ---- Writing ----------------------------------------------------------------

// The window after a read of a typical adapter.
RecordingControls TypicalWindow() {
  RecordingControls controls;
  // For the two speed lists the item is a position, 1 for 9600 and 5 for 115200; for the radio
  // groups the position itself goes out. A control left out of the map reports -1, no selection.
  controls.items = {{Control::cbSpeedExt, 1}, {Control::cbSpeedQz, 5}, {Control::rgParity485, 0},
                    {Control::rgParityQz, 2}, {Control::rgStop485, 0}, {Control::rgStopQz, 1},
                    {Control::rgExtInt, 1}};
  controls.texts = {{Control::edAdr485, u"1"}, {Control::edAdrQz, u"10"}};
  controls.period = 2;
  return controls;
}

// The order is part of what is tested. The RS-232 keys have no controls of their own and repeat
// the RS-485 values, as ADRRS232=1 follows ADRRS485=1. SAVECFG comes last, when all settings are
// out, so a Save that stops early never reaches it.
const Log kTypicalSave{"SPEEDRS485=9600;",     "SPEEDRS485QZ=115200;", "SPEEDRS232=9600;",   "PARITYRS485=0;",
                       "PARITYRS232=0;",       "PARITYRS485QZ=2;",     "STOPRS485=0;",       "STOPRS232=0;",
                       "STOPRS485QZ=1;",       "POLLPERIODRS485=2000;", "POLLPERIODRS232=2000;", "ACTIVEPORT=1;",
                       "ADRRS485=1;",          "ADRRS232=1;",          "ADRRS485QZ=10;",     "PROTOCOL485=3;",
                       "PROTOCOL232=3;",       "FIXWEIGHTIB=0;",       "SAVECFG=1;"};

// The commands a Save sends from `controls`, and the error that stopped it.
std::pair<Log, std::string> Write(const RecordingControls &controls, uint8_t protocolId, bool silent = false) {
  ScriptedAdapter adapter;
  // Echoes each command as accepted, "SNUMBER=5;" coming back as "#SNUMBER=5;", or stays silent
  // for the whole Save.
  adapter.answer = [silent](const std::string &command) {
    return silent ? std::string() : "#" + command.substr(0, command.find(';')) + ";";
  };
  ScriptedTransport transport(adapter);
  std::string error;
  // Catching the error here keeps the commands that went out before it, which the caller compares.
  // Another exception type is let through and fails the test.
  try {
    WriteConfiguration(controls, protocolId);
  } catch (const ConversionError &e) {
    error = e.what();
  }
  return {adapter.commands, error};
}

// `sent` with the commands of the keys in `changed` replaced.
Log With(Log sent, const Log &changed) {
  // Whole keys up to the equals sign are compared, so "ADRRS485=12;" replaces "ADRRS485=1;" and
  // leaves "ADRRS485QZ=10;" alone. Order and length stay as they were; a key that `sent` lacks is
  // ignored without notice.
  for (const std::string &command : changed)
    for (std::string &line : sent)
      if (line.substr(0, line.find('=')) == command.substr(0, command.find('=')))
        line = command;
  return sent;
}

// Each row changes the typical window and names only the commands that then differ. No selection
// is -1 and goes out as an unsigned 32-bit number, 4294967295, as does the address -1. A speed
// list without a selection sends the last speed found before it instead, 0 if there was none: with
// only the second list at 9600 the three speeds are 0, 9600, 9600.
TEST(WriteConfiguration, SendsTheNineteenCommandsFromTheControls) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas in the rows capture nothing.
    void (*change)(RecordingControls &);
    uint8_t protocol;
    Log changed;
  };
  const Case cases[] = {
      {"typical", [](RecordingControls &) {}, 3, {}},
      {"address 12", [](RecordingControls &c) { c.texts[Control::edAdr485] = u"12"; }, 3,
       {"ADRRS485=12;", "ADRRS232=12;"}},
      {"address -1", [](RecordingControls &c) { c.texts[Control::edAdr485] = u"-1"; }, 3,
       {"ADRRS485=4294967295;", "ADRRS232=4294967295;"}},
      {"address 300, no range check", [](RecordingControls &c) { c.texts[Control::edAdrQz] = u"300"; }, 3,
       {"ADRRS485QZ=300;"}},
      {"period 5", [](RecordingControls &c) { c.period = 5; }, 3,
       {"POLLPERIODRS485=5000;", "POLLPERIODRS232=5000;"}},
      {"ext speed 115200, qz none", [](RecordingControls &c) { c.items[Control::cbSpeedExt] = 5, c.items[Control::cbSpeedQz] = -1; }, 3,
       {"SPEEDRS485=115200;", "SPEEDRS485QZ=115200;", "SPEEDRS232=115200;"}},
      {"ext none, qz 9600", [](RecordingControls &c) { c.items[Control::cbSpeedExt] = -1, c.items[Control::cbSpeedQz] = 1; }, 3,
       {"SPEEDRS485=0;", "SPEEDRS485QZ=9600;", "SPEEDRS232=9600;"}},
      // No speed ever chosen: 0, which an adapter refuses, not a speed that
      // it would take and that would cut the line.
      {"no speed at all", [](RecordingControls &c) { c.items[Control::cbSpeedExt] = -1, c.items[Control::cbSpeedQz] = -1; }, 3,
       {"SPEEDRS485=0;", "SPEEDRS485QZ=0;", "SPEEDRS232=0;"}},
      {"parity without selection", [](RecordingControls &c) { c.items[Control::rgParity485] = -1; }, 3,
       {"PARITYRS485=4294967295;", "PARITYRS232=4294967295;"}},
      {"stop bits and port without selection", [](RecordingControls &c) { c.items[Control::rgStopQz] = -1, c.items[Control::rgExtInt] = -1; }, 3,
       {"STOPRS485QZ=4294967295;", "ACTIVEPORT=4294967295;"}},
      {"iButton checked", [](RecordingControls &c) { c.fixIB = true; }, 3, {"FIXWEIGHTIB=1;"}},
      {"protocol 0", [](RecordingControls &) {}, 0, {"PROTOCOL485=0;", "PROTOCOL232=0;"}},
      {"protocol 255", [](RecordingControls &) {}, 255, {"PROTOCOL485=255;", "PROTOCOL232=255;"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that one row's change does not reach the next.
    RecordingControls controls = TypicalWindow();
    c.change(controls);
    const auto [sent, error] = Write(controls, c.protocol);
    EXPECT_EQ(sent, With(kTypicalSave, c.changed));
    EXPECT_EQ(error, "");
  }
}

// The Save does not wait for one setting to be confirmed before it sends the next, and SAVECFG
// goes out even when nothing was answered.
TEST(WriteConfiguration, ASilentAdapterStillGetsAllNineteen) {
  EXPECT_EQ(Write(TypicalWindow(), 3, true).first, kTypicalSave);
}

// The text is converted when its row is reached, not checked beforehand, so earlier settings are
// already with the adapter when the error comes. The limit is the signed range: 2147483648 is
// refused although it would fit the unsigned number on the wire. A blank after the digits or after
// the sign is refused too.
TEST(WriteConfiguration, AnAddressThatIsNoNumberStopsTheSaveAtItsRow) {
  const struct {
    Control edit;
    std::u16string text;
    // Also the position of the failing command in kTypicalSave: ADRRS485 stands at 12 and
    // ADRRS485QZ at 14, counted from 0.
    size_t sent; // commands out before the failing row
    const char *message;
  } cases[] = {
      {Control::edAdr485, u"abc", 12, "'abc' is not a valid integer value"},
      {Control::edAdr485, u"", 12, "'' is not a valid integer value"},
      {Control::edAdr485, u"12x", 12, "'12x' is not a valid integer value"},
      {Control::edAdr485, u"4294967296", 12, "'4294967296' is not a valid integer value"},
      {Control::edAdr485, u"2147483648", 12, "'2147483648' is not a valid integer value"},
      {Control::edAdr485, u"12 ", 12, "'12 ' is not a valid integer value"},
      {Control::edAdr485, u"- 12", 12, "'- 12' is not a valid integer value"},
      {Control::edAdr485, u" ", 12, "' ' is not a valid integer value"},
      {Control::edAdr485, u"-", 12, "'-' is not a valid integer value"},
      {Control::edAdrQz, u"адрес", 14, "'адрес' is not a valid integer value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    RecordingControls controls = TypicalWindow();
    controls.texts[c.edit] = c.text;
    const auto [sent, error] = Write(controls, 3);
    EXPECT_EQ(sent, Log(kTypicalSave.begin(), kTypicalSave.begin() + static_cast<long>(c.sent)));
    EXPECT_EQ(error, c.message);
  }
}

// ---- Verifying a Save ---------------------------------------------------------

// An adapter that holds what it is sent, refuses ADRRS485QZ (keeping 10) and
// has forgotten how to answer for SPEEDRS232; it answers the save with
// `saveAnswer`, or not at all when that is empty.
struct HoldingAdapter : ScriptedAdapter {
  std::map<std::string, std::string> held{{"ADRRS485QZ", "10"}};
  explicit HoldingAdapter(const std::string &saveAnswer) {
    // The lambda holds `this`, so the adapter must not be copied or moved: a copy would go on
    // using the first object's `held`. saveAnswer is captured by value because the parameter is a
    // reference that may end with the constructor call.
    answer = [this, saveAnswer](const std::string &command) -> std::string {
      const std::string key = command.substr(0, command.find('='));
      // For "ADRRS485QZ=300;" the key has 10 characters, the value starts at 11 and the semicolon
      // stands at 14, which leaves 14 - 10 - 1 = 3 characters, "300".
      const std::string value = command.substr(key.size() + 1, command.find(';') - key.size() - 1);
      if (key == "SAVECFG")
        return saveAnswer;
      // A query carries "?" as its value and must not overwrite what is held.
      if (value != "?" && key != "ADRRS485QZ")
        held[key] = value;
      // Settings and queries are both answered with the held value, so ADRRS485QZ=300 is met with
      // 10. The count check comes first because held[key] would create an empty entry for a key
      // never sent, such as SNUMBER.
      return key == "SPEEDRS232" || !held.count(key) ? std::string() : "#" + key + "=" + held[key] + ";";
    };
  }
};

TEST(SaveVerification, NamesEachKeyThatReadsBackUnlikeItWasWrittenAndTheSavesAnswer) {
  for (const std::string saveAnswer : {"#SAVECFG=1;", "#SAVECFG=0;", ""}) {
    SCOPED_TRACE(saveAnswer);
    HoldingAdapter adapter(saveAnswer);
    ScriptedTransport transport(adapter);
    RecordingControls controls = TypicalWindow();
    // The adapter keeps 10 whatever it is sent, so this key has to show up as a difference.
    controls.texts[Control::edAdrQz] = u"300";
    uint8_t protocolId = 3;
    const Written written = WriteConfiguration(controls, protocolId);
    const ReadBack read = ReadConfiguration(controls, protocolId);

    EXPECT_EQ(written.settings.size(), 18u); // SAVECFG is the command, not a setting
    // In "#SAVECFG=1;" the digit stands at index 9. A save answered with 0 and one not answered at
    // all must stay distinct: the first gives 0, the second no value.
    EXPECT_EQ(written.saved, saveAnswer.empty() ? std::nullopt : std::optional<uint32_t>(saveAnswer[9] - '0'));
    EXPECT_TRUE(read.answered);
    // The values lie in the order of Parameters, so the distance of the found entry from the start
    // of the table is the index.
    EXPECT_EQ(read.values[FindParameter("ADRRS232") - Parameters.data()], 1u); // read, though shown nowhere
    // PROTOCOL232 is not read back, so it is not judged.
    const std::vector<Difference> differences = Differences(written.settings, read.values);
    // Must be an ASSERT: with fewer than two entries the lines below would read past the end of
    // the vector.
    ASSERT_EQ(differences.size(), 2u);
    EXPECT_EQ(differences[0].parameter->key, "SPEEDRS232");
    EXPECT_EQ(differences[0].written, 9600u);
    // A key that was written but not answered on reading counts as a difference, with no value
    // read back.
    EXPECT_EQ(differences[0].readBack, std::nullopt);
    EXPECT_EQ(differences[1].parameter->key, "ADRRS485QZ");
    EXPECT_EQ(differences[1].written, 300u);
    EXPECT_EQ(differences[1].readBack, 10u);
  }
}

// No answer to the save is reported as no value, not as 0, and `answered` stays false when none of
// the queries brought anything.
TEST(SaveVerification, ASilentAdapterAnswersNothingAndConfirmsNothing) {
  ScriptedAdapter adapter;
  ScriptedTransport transport(adapter);
  RecordingControls controls = TypicalWindow();
  uint8_t protocolId = 3;
  EXPECT_EQ(WriteConfiguration(controls, protocolId).saved, std::nullopt);
  EXPECT_FALSE(ReadConfiguration(controls, protocolId).answered);
}

TEST(StrToInt, TakesTheWholeSigned32BitRange) {
  EXPECT_EQ(StrToInt(u"2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so the literal with a minus
  // sign in front would have a wider type.
  EXPECT_EQ(StrToInt(u"-2147483648"), -2147483647 - 1);
  EXPECT_EQ(StrToInt(u"+7"), 7);
  EXPECT_EQ(StrToInt(u"007"), 7);
  EXPECT_EQ(StrToInt(u"  +5"), 5);
  EXPECT_EQ(StrToInt(u" -5"), -5);
  // One below the lowest value throws instead of wrapping round to 2147483647.
  EXPECT_THROW(StrToInt(u"-2147483649"), ConversionError);
}

} // namespace
