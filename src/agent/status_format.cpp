/*
 * Text helpers for the status report and logs: durations split into calendar units, microsecond
 * timestamps written as local time with their UTC offset, time elapsed against the wall clock,
 * one-line escaping capped at kMaxFieldBytes, indenting of multi-line blocks, and URL masking.
 * Both format_duration(nanoseconds) and time_ago_in_words reduce to the seconds-plus-nanoseconds
 * overload. No state is shared; only the clock and the local time zone are read.
 */
#include "agent/status_format.h"

#include <ctime>

#include <fmt/format.h>

#include "text/safe_text.h"

namespace velarix::agent {

namespace {

// The last year the report writes; later instants print as invalid.
constexpr long kMaxYear = 262143;

// Zero units are left out and units are joined by one space with no space before the unit, and
// only word units take a plural s: 3661 seconds gives "1h 1m 1s", and two days give "2days".
void append_unit(std::string& out, std::uint64_t value, std::string_view unit, bool plural) {
  if (value == 0) return;
  if (!out.empty()) out.push_back(' ');
  out += std::to_string(value);
  out += unit;
  if (plural && value > 1) out.push_back('s');
}

// Year as RFC 3339 writes it: four digits, or signed with at least five beyond 0..9999.
std::string year_text(long year) {
  // Example: 2024 gives "2024", 12345 gives "+12345", and -1 gives "-0001".
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  return fmt::format("{:+05}", year);
}

}  // namespace

// Years are 365.25 days and months 30.44 days, each taken from what the larger unit leaves over.
// Example: 90061 seconds has no year or month and gives "1day 1h 1m 1s"; 1'500'000 nanoseconds
// gives "1ms 500us".
std::string format_duration(std::uint64_t seconds, std::uint32_t nanos) {
  if (seconds == 0 && nanos == 0) return "0s";
  constexpr std::uint64_t kYear = 31'557'600;  // 365.25 days
  constexpr std::uint64_t kMonth = 2'630'016;  // 30.44 days
  const std::uint64_t years = seconds / kYear;
  const std::uint64_t year_rest = seconds % kYear;
  const std::uint64_t months = year_rest / kMonth;
  const std::uint64_t month_rest = year_rest % kMonth;
  const std::uint64_t days = month_rest / 86'400;
  const std::uint64_t day_secs = month_rest % 86'400;
  std::string out;
  append_unit(out, years, "year", true);
  append_unit(out, months, "month", true);
  append_unit(out, days, "day", true);
  append_unit(out, day_secs / 3600, "h", false);
  append_unit(out, day_secs % 3600 / 60, "m", false);
  append_unit(out, day_secs % 60, "s", false);
  append_unit(out, nanos / 1'000'000, "ms", false);
  append_unit(out, nanos / 1000 % 1000, "us", false);
  append_unit(out, nanos % 1000, "ns", false);
  return out;
}

// The sign is dropped, so -2 s and 2 s both print "2s".
std::string format_duration(std::chrono::nanoseconds d) {
  const auto count = d.count();
  // The magnitude of the most negative value still fits an unsigned number.
  const std::uint64_t ns =
      count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  return format_duration(ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u));
}

// Zero means "Never". The date and time are local, not UTC. The fraction is written as
// milliseconds when whole, else as microseconds. Example on a UTC host: 1'500'000 gives
// "1970-01-01T00:00:01.500+00:00".
std::string format_timestamp(std::uint64_t us) {
  if (us == 0) return "Never";
  const std::time_t secs = static_cast<std::time_t>(us / 1'000'000u);
  const auto micros = static_cast<std::uint32_t>(us % 1'000'000u);
  std::tm utc{};
  std::tm local{};
  if (::gmtime_r(&secs, &utc) == nullptr || ::localtime_r(&secs, &local) == nullptr ||
      utc.tm_year + 1900L > kMaxYear || local.tm_year + 1900L > kMaxYear) {
    return "Invalid timestamp (" + std::to_string(us) + ")";
  }
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year_text(local.tm_year + 1900L),
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (micros != 0) {
    if (micros % 1000 == 0) {
      out += fmt::format(".{:03}", micros / 1000);
    } else {
      out += fmt::format(".{:06}", micros);
    }
  }
  // Offsets are written to the minute; the rare historical offset with seconds rounds.
  long offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // Example: an offset of 19800 s gives 330 minutes, "+05:30"; -1172 s gives (1172 + 30) / 60 = 20
  // minutes, "-00:20".
  const long minutes = (offset + 30) / 60;
  out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  return out;
}

std::uint64_t now_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string time_ago_in_words(std::uint64_t us) { return time_ago_in_words(us, now_ns()); }

// Past and future give the same magnitude. Example: us = 1'000'000 and now = 3'500'000'000 give
// then = 1e9, a difference of 2.5e9 ns, and "2s 500ms".
std::string time_ago_in_words(std::uint64_t us, std::uint64_t now) {
  // Microsecond times reach past what nanoseconds in 64 bits can hold.
  const unsigned __int128 then = static_cast<unsigned __int128>(us) * 1000u;
  const unsigned __int128 diff = then > now ? then - now : now - then;
  const auto seconds = static_cast<std::uint64_t>(diff / 1'000'000'000u);
  const auto nanos = static_cast<std::uint32_t>(diff % 1'000'000'000u);
  return format_duration(seconds, nanos);
}

std::string one_line(std::string_view text) { return text::escaped(text, false, kMaxFieldBytes); }
std::string quoted_line(std::string_view text) { return text::escaped(text, true, kMaxFieldBytes); }

// Each line gets the prefix and a line feed. A '\r' is dropped only before a '\n', empty text
// appends nothing, and a final '\n' adds no empty line: "a\r\nb\n" gives "    a\n    b\n".
void append_lines(std::string& out, std::string_view text, std::string_view prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    out += prefix;
    out += line;
    out.push_back('\n');
    start = end + 1;
  }
}

std::string mask_url_credentials(std::string_view text) { return text::mask_userinfo(text); }

// All three kinds are masked before escaping. The plain text has URL credentials masked, and the
// URL kind goes through mask_url and then credential masking.
std::string log_text(const LogText& t, bool quoted) {
  switch (t.kind) {
    case LogText::Kind::Text: return text::escaped(mask_url_credentials(t.text), quoted);
    case LogText::Kind::UrlText: return text::escaped(mask_url_text(t.text), quoted);
    case LogText::Kind::Url: return text::escaped(mask_url_credentials(mask_url(*t.url)), quoted);
  }
  return {};
}

}  // namespace velarix::agent
