/*
 * Writes and reads RFC 3339 time stamps. Formatting splits the instant into a day and a time of
 * day, then trims the fraction to 3, 6 or 9 digits. Parsing reads fixed positions, checks the
 * calendar date, the fraction and the offset, and works in whole seconds. It then moves the result
 * to UTC and converts it through to_nanoseconds, which refuses any instant a Timestamp cannot
 * hold.
 */
#include "corvane_core/time.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace corvane_core {
namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // The length is checked first, and `out` is left untouched whenever reading fails.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

// `secs` whole seconds and `nanos` (0 to 999999999) more as one count of nanoseconds,
// or nothing when a Timestamp cannot hold it. The product is taken apart at both ends
// so that no step overflows, not even for the extreme instants themselves.
std::optional<std::int64_t> to_nanoseconds(std::int64_t secs, std::int64_t nanos) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The quotients truncate toward zero; kMin's second starts one second lower.
  constexpr std::int64_t kMaxSecs = kMax / kPerSecond;
  // kMin / 1e9 truncates to -9223372036 with remainder -854775808, so the earliest instant lies in
  // second -9223372037.
  constexpr std::int64_t kMinSecs = kMin / kPerSecond - 1;
  if (secs > kMaxSecs || secs < kMinSecs) return std::nullopt;
  // kMax % 1e9 is 854775807, the last nanosecond of the final whole second.
  if (secs == kMaxSecs && nanos > kMax % kPerSecond) return std::nullopt;
  if (secs == kMinSecs) {
    // This must be at least 1e9 - 854775808 = 145224192. (secs + 1) * 1e9 is computed first
    // because secs * 1e9 alone would fall below kMin.
    if (nanos < kPerSecond + kMin % kPerSecond) return std::nullopt;
    return (secs + 1) * kPerSecond - (kPerSecond - nanos);
  }
  return secs * kPerSecond + nanos;
}

}  // namespace

std::string format_rfc3339(Timestamp ts, UtcSuffix suffix) {
  // Rounding down with floor<days> keeps the time of day non-negative for instants before 1970.
  const sys_days day = floor<days>(ts);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> tod(ts - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto nanos = tod.subseconds().count();
  if (nanos != 0) {
    // A 500000000 ns fraction gives ".500", and 1234000 ns gives ".001234".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (!read_digits(text, 0, 4, y) || !expect(text, 4, '-') || !read_digits(text, 5, 2, mo) ||
      !expect(text, 7, '-') || !read_digits(text, 8, 2, d)) {
    return std::nullopt;
  }
  // The date and time may be joined by 'T', 't' or a space.
  if (text.size() <= 10 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return std::nullopt;
  }
  if (!read_digits(text, 11, 2, h) || !expect(text, 13, ':') || !read_digits(text, 14, 2, mi) ||
      !expect(text, 16, ':') || !read_digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects impossible dates such as February 30. A second of 60 is rejected as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below our resolution and dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Short fractions are scaled up, so ".5" becomes 500000000 ns.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  minutes offset{0};
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    ++pos;
  } else if (expect(text, pos, '+') || expect(text, pos, '-')) {
    const bool negative = text[pos] == '-';
    int oh, om;
    // Only the "+hh:mm" form is accepted, so "+0530" fails.
    if (!read_digits(text, pos + 1, 2, oh) || !expect(text, pos + 3, ':') ||
        !read_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (negative) offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any bytes after the offset make the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  // Four-digit years reach past what a Timestamp holds; seconds hold them all.
  const std::int64_t secs = duration_cast<seconds>(sys_days(ymd).time_since_epoch()).count() +
                            std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + s -
                            duration_cast<seconds>(offset).count();
  // Years far from 1970, such as 0001 or 9999, overflow a nanosecond Timestamp and give nullopt
  // here.
  const std::optional<std::int64_t> since_epoch = to_nanoseconds(secs, nanos);
  if (!since_epoch) return std::nullopt;
  return Timestamp(nanoseconds{*since_epoch});
}

}  // namespace corvane_core
