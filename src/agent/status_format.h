#pragma once
// Small text forms of the status report: durations, local timestamps, ages,
// and the one rule by which any text from outside (peers, documents, servers)
// is printed so that it cannot break the report's layout.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/url.h"

namespace velarix::agent {

// "0s", or every non-zero unit from years down to nanoseconds, largest first,
// joined by blanks: "1year 2months 3days 4h 5m 6s 7ms 8us 9ns". A year is
// 365.25 days and a month 30.44 days.
std::string format_duration(std::uint64_t seconds, std::uint32_t nanos);
// The absolute value of `d` in the form above.
std::string format_duration(std::chrono::nanoseconds d);

// "Never" for 0; otherwise the instant `us` microseconds after the Unix epoch in
// local time as RFC 3339 ("2024-05-01T12:00:00.250+02:00"; a fraction only when
// there is one, an offset and never "Z"). "Invalid timestamp (N)" beyond the
// calendar the report can write (the year 262143).
std::string format_timestamp(std::uint64_t us);

// How far the instant `us` lies from now, either way, as a duration text.
std::string time_ago_in_words(std::uint64_t us);
// The same against `now_ns` (nanoseconds since the Unix epoch).
std::string time_ago_in_words(std::uint64_t us, std::uint64_t now_ns);

// Wall-clock nanoseconds since the Unix epoch.
std::uint64_t now_ns() noexcept;

// The longest a text from outside may fill in the report, escapes included.
inline constexpr std::size_t kMaxFieldBytes = 512;

// `text` made safe for one report line, by the rule of text/safe_text.h, cut
// after kMaxFieldBytes with "...(+N bytes)". The result is valid UTF-8 without
// a control character.
std::string one_line(std::string_view text);
// The same between double quotes, a double quote escaped as \".
std::string quoted_line(std::string_view text);

// Appends `text` cut at line feeds (a carriage return before one dropped, no
// empty line for a final line feed), each line behind `prefix` and ending in a
// line feed.
void append_lines(std::string& out, std::string_view text, std::string_view prefix);

// Every URL's user information inside `text` (an error message, a server's
// answer) replaced by "****:****", so that it shows no credentials.
std::string mask_url_credentials(std::string_view text);

// A log argument for a text from outside: the credentials of the URLs in it
// masked and its control characters escaped (text/safe_text.h), so that it
// shows no secret and cannot forge or garble a line. The work is done only
// when the line is written; the text must outlive the log call. "{:?}" writes
// it between double quotes.
struct LogText {
  enum class Kind { Text, UrlText, Url };
  Kind kind;
  std::string_view text;
  const Url* url = nullptr;
};
// Free text that may quote URLs.
inline LogText masked(std::string_view text) noexcept { return {LogText::Kind::Text, text, nullptr}; }
// The text of one URL, as written (see mask_url_text).
inline LogText masked_url(std::string_view url_text) noexcept { return {LogText::Kind::UrlText, url_text, nullptr}; }
// A parsed URL.
inline LogText masked(const Url& url) noexcept { return {LogText::Kind::Url, {}, &url}; }

// What a LogText writes.
std::string log_text(const LogText& t, bool quoted);

}  // namespace velarix::agent

template <>
struct fmt::formatter<velarix::agent::LogText> {
  bool quoted = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      quoted = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a log text");
    return it;
  }
  template <class Context>
  auto format(const velarix::agent::LogText& t, Context& ctx) const {
    const std::string s = velarix::agent::log_text(t, quoted);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
