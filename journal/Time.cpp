// Times in the journal's text: UTC, ISO 8601.
#include <charconv>
#include <cstdio>

#include "Journal.h"

namespace zemo::journal {
namespace {

using namespace std::chrono;

// Reads exactly `width` digits at `at`, moving past them.
bool Digits(std::string_view text, std::size_t &at, std::size_t width, int &number) {
  if (text.size() < at + width)
    return false;
  // Every character is checked first, because from_chars alone would accept a minus sign or stop
  // early at a non-digit. A refusal leaves `at` and `number` as they were.
  for (std::size_t i = at; i < at + width; ++i)
    if (text[i] < '0' || text[i] > '9')
      return false;
  std::from_chars(text.data() + at, text.data() + at + width, number);
  at += width;
  return true;
}

// A mismatch leaves `at` in place, so the same call serves for required separators and for
// optional ones.
bool Take(std::string_view text, std::size_t &at, char c) {
  if (at >= text.size() || text[at] != c)
    return false;
  ++at;
  return true;
}

} // namespace

std::string FormatTime(TimePoint time) {
  // floor, not a cast that truncates toward zero: one microsecond before 1970 belongs to
  // 1969-12-31 and leaves a clock of 23:59:59.999999, never a negative one.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> clock(time - day);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  std::string result = text;
  // Whole seconds get no fraction; otherwise it is padded to six digits, so 5000 microseconds give
  // ".005000".
  if (const auto fraction = clock.subseconds().count(); fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    result += text;
  }
  return result + "Z";
}

std::optional<TimePoint> ParseTime(std::string_view text) {
  std::size_t at = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!Digits(text, at, 4, y) || !Take(text, at, '-') || !Digits(text, at, 2, mo) || !Take(text, at, '-') ||
      !Digits(text, at, 2, d))
    return std::nullopt;
  microseconds fraction{0};
  // A date alone means midnight, and seconds may be left out.
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    if (!Digits(text, at, 2, h) || !Take(text, at, ':') || !Digits(text, at, 2, mi))
      return std::nullopt;
    if (Take(text, at, ':')) {
      if (!Digits(text, at, 2, s))
        return std::nullopt;
      if (Take(text, at, '.')) {
        std::size_t digits = 0;
        // Each digit weighs a tenth of the one before: ".25" gives 2 * 100000 + 5 * 10000 = 250000
        // microseconds. A seventh digit is refused, not rounded.
        for (long long scale = 100000; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
          if (digits == 6)
            return std::nullopt;
          fraction += microseconds((text[at] - '0') * scale);
          scale /= 10;
        }
        if (digits == 0)
          return std::nullopt;
      }
    }
  }
  // The Z is optional; without it the time is still taken as UTC.
  Take(text, at, 'Z');
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Trailing text, a day the calendar lacks (2023-02-29) and a leap second's 60 are all refused
  // before the conversion.
  if (at != text.size() || !date.ok() || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  return TimePoint(sys_days(date)) + hours(h) + minutes(mi) + seconds(s) + fraction;
}

} // namespace zemo::journal
