// Text forms of the status report: durations, local timestamps, ages, the rule
// for texts from outside, and URL masking.

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "agent/status.h"
#include "agent/status_format.h"
#include "agent/url.h"
#include "common/temp_dir.h"
#include "util/utf8.h"

using namespace velarix::agent;
using velarix::test::ScopedEnv;

namespace {

// Fixes the local time zone for one test.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ZoneScope() { ::tzset(); }

 private:
  ScopedEnv env_;
};

TEST(StatusFormat, Durations) {
  struct Case {
    std::uint64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0s"},
      {30, 0, "30s"},
      {60, 0, "1m"},
      {90, 0, "1m 30s"},
      {3600 + 1, 0, "1h 1s"},
      {86'400, 0, "1day"},
      {2 * 86'400 + 5, 0, "2days 5s"},
      {31'557'600, 0, "1year"},
      {2 * 31'557'600 + 2'630'016, 0, "2years 1month"},
      {2 * 2'630'016, 0, "2months"},
      {0, 1'002'003, "1ms 2us 3ns"},
      {5, 250'000'000, "5s 250ms"},
      {45, 1, "45s 1ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.secs, c.nanos), c.text) << c.secs << "s " << c.nanos;
  // Either side of zero reads the same.
  EXPECT_EQ(format_duration(std::chrono::seconds(-90)), "1m 30s");
  EXPECT_EQ(format_duration(std::chrono::milliseconds(60'000)), "1m");
}

TEST(StatusFormat, TimestampsInUtc) {
  ZoneScope zone("UTC0");
  struct Case {
    std::uint64_t us;
    const char* text;
  };
  const Case cases[] = {
      {0, "Never"},
      {1, "1970-01-01T00:00:00.000001+00:00"},
      {1'500'000, "1970-01-01T00:00:01.500+00:00"},
      {1'000'010, "1970-01-01T00:00:01.000010+00:00"},
      {1'700'000'000'000'000, "2023-11-14T22:13:20+00:00"},
      {253'402'300'800'000'000, "+10000-01-01T00:00:00+00:00"},
      {8'210'298'412'799'000'000, "+262143-12-31T23:59:59+00:00"},
      {8'210'298'412'800'000'000, "Invalid timestamp (8210298412800000000)"},
      {UINT64_MAX, "Invalid timestamp (18446744073709551615)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.us), c.text) << c.us;
}

TEST(StatusFormat, TimestampsCarryTheLocalOffset) {
  {
    ZoneScope zone("<+0530>-5:30");
    EXPECT_EQ(format_timestamp(1'700'000'000'000'000), "2023-11-15T03:43:20+05:30");
  }
  {
    ZoneScope zone("<-05>5");
    EXPECT_EQ(format_timestamp(1'700'000'000'250'000), "2023-11-14T17:13:20.250-05:00");
  }
}

TEST(StatusFormat, TimeAgoEitherWay) {
  const std::uint64_t now = 1'700'000'000'000'000'000;  // ns
  EXPECT_EQ(time_ago_in_words(1'700'000'000'000'000, now), "0s");
  EXPECT_EQ(time_ago_in_words(1'700'000'000'000'000 - 90'000'000, now), "1m 30s");
  EXPECT_EQ(time_ago_in_words(1'700'000'000'000'000 + 2'000, now), "2ms");
  EXPECT_EQ(time_ago_in_words(1'700'000'000'000'000, now + 7), "7ns");
  // Beyond what 64-bit nanoseconds hold.
  EXPECT_FALSE(time_ago_in_words(UINT64_MAX, now).empty());
}

TEST(StatusFormat, OneLineEscapesWhatBreaksALine) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"office-net", "office-net"},
      {"Zürich 東京", "Zürich 東京"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\t", "a\\r\\nb\\t"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"\x7f", "\\u{7f}"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \"hi\""},
      {"\xc2\x85next", "\\u{85}next"},           // NEL
      {"a\xe2\x80\xa8" "b", "a\\u{2028}b"},      // line separator
      {"\xe2\x80\xae" "evil", "\\u{202e}evil"},  // right-to-left override
      {"\xe2\x81\xa6x", "\\u{2066}x"},           // isolate
      {"\xff", "\\xff"},
      {"\xe2\x82", "\\xe2\\x82"},           // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in), c.out) << c.in;
  EXPECT_EQ(quoted_line("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(StatusFormat, OneLineCutsLongTextsAtACharacterBoundary) {
  EXPECT_EQ(one_line(std::string(kMaxFieldBytes, 'a')), std::string(kMaxFieldBytes, 'a'));
  EXPECT_EQ(one_line(std::string(600, 'a')), std::string(512, 'a') + "...(+88 bytes)");
  // Escapes count: 256 of them fill the field.
  std::string escaped;
  for (int i = 0; i < 256; ++i) escaped += "\\n";
  EXPECT_EQ(one_line(std::string(1000, '\n')), escaped + "...(+744 bytes)");
  // A two-byte character is never split: 255 'é' fit beside one 'x'.
  std::string wide = "x";
  for (int i = 0; i < 300; ++i) wide += "é";
  std::string kept = "x";
  for (int i = 0; i < 255; ++i) kept += "é";
  EXPECT_EQ(one_line(wide), kept + "...(+90 bytes)");
  // The quotes come on top of the field.
  EXPECT_EQ(quoted_line(std::string(600, 'a')), "\"" + std::string(512, 'a') + "...(+88 bytes)\"");
}

TEST(StatusFormat, OneLineOfAnyBytesIsShortValidAndControlFree) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 1200, '\0');
    for (auto& c : in) c = static_cast<char>(rng() % 4 == 0 ? rng() % 0x20 : rng());
    for (const std::string& out : {one_line(in), quoted_line(in)}) {
      ASSERT_TRUE(velarix::util::utf8::is_valid(out));
      ASSERT_LE(out.size(), kMaxFieldBytes + 2 + 32);
      for (unsigned char c : out) ASSERT_FALSE(c < 0x20 || c == 0x7f) << round;
    }
  }
}

TEST(StatusFormat, UrlCredentialsInsideTexts) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Too many redirects (max 5): https://bob:pw@h.example/x",
       "Too many redirects (max 5): https://****:****@h.example/x"},
      {"http://u@h/ and file://a:b@c/d", "http://****:****@h/ and file://****:****@c/d"},
      {"\"https://a:b@h\"", "\"https://****:****@h\""},
      {"https://h.example/path@x?y=a@b", "https://h.example/path@x?y=a@b"},
      {"mail bob@example.com", "mail bob@example.com"},
      {"://a:b@h", "://a:b@h"},
      {"https://@h/", "https://@h/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.in;
}

// Every form of user information the URL parser takes, as the text of one URL
// and inside an error text: nothing of it shows.
TEST(StatusFormat, CredentialsOfEveryUrlForm) {
  struct Case {
    std::string in;
    const char* url;  // mask_url_text
    std::vector<std::string> secrets;
    // Whether the scan of a longer text finds the credentials too: in a URL
    // that does not parse only the text of that one URL tells where they end.
    bool in_texts = true;
  };
  const Case cases[] = {
      {"http://o'brien:AposSecret1@127.0.0.1:8081/nope", "http://****:****@127.0.0.1:8081/nope",
       {"o'brien", "AposSecret1"}},
      {"https://us%40er:p%3Ass%40w@h.example/x", "https://****:****@h.example/x", {"us%40er", "p%3Ass%40w", "ss%40w"}},
      {"https://:OnlyPass@h.example/", "https://****:****@h.example/", {"OnlyPass"}},
      {"https://OnlyUser@h.example/", "https://****:****@h.example/", {"OnlyUser"}},
      {"http://v6user:V6Pass@[::1]:8080/n", "http://****:****@[::1]:8080/n", {"v6user", "V6Pass"}},
      {"http://a\"q<b>:Odd`Pass@h.example/", "http://****:****@h.example/", {"a\"q", "Odd`Pass"}},
      {"http://sp ace:Sp ace2@h.example/", "http://****:****@h.example/", {"sp ace", "Sp ace2"}},
      {"http://x@y:Two@Ats@h.example/", "http://****:****@h.example/", {"x@y", "Two@Ats"}},
      {"http:NoSlash:NoSlash1@h.example/x", "http://****:****@h.example/x", {"NoSlash"}},
      {"https:\\\\bk:Back1@h.example\\x", "https://****:****@h.example/x", {"bk:", "Back1"}},
      {"HTTP:/one:OneSlash1@h.example/", "http://****:****@h.example/", {"one:", "OneSlash1"}},
      {"http\t:tab:TabPass1@h.example/", "http://****:****@h.example/", {"tab:", "TabPass1"}},
      {"ftp://ft:FtpPass1@h.example/x", "ftp://****:****@h.example/x", {"ft:", "FtpPass1"}},
      {"ws://w:WsPass1@h.example/", "ws://****:****@h.example/", {"w:", "WsPass1"}},
      {"https://h.example/p?next=http://in:Nested1@x.example/", "https://h.example/p?next=http://****:****@x.example/",
       {"Nested1"}},
      // Texts the parser refuses still lose what a reader would take for credentials.
      {"http://bad:BadHost1@exa mple/", "http://****:****@exa mple/", {"BadHost1"}},
      {"//rel:RelPass1@h.example/x", "//****:****@h.example/x", {"rel:", "RelPass1"}},
      // A "#", "?" or "/" in a password ends the authority early, so the text
      // does not parse: everything up to its last "@" goes.
      {"http://user:pa#ss@h.example/x", "http://****:****@h.example/x", {}, false},
      {"http://user:pa?ss@h.example/x", "http://****:****@h.example/x", {}, false},
      {"http://user:pa/ss@h.example/x", "http://****:****@h.example/x", {}, false},
      {"https://u:a#b@c?d@h.example/x#f", "https://****:****@h.example/x#f", {}, false},
      {"http:user:pa#ss@h.example/x", "http:****:****@h.example/x", {}, false},
      {"//user:pa#ss@h.example/x", "//****:****@h.example/x", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_url_text(c.in), c.url);
    if (!c.in_texts) continue;
    for (const std::string& text : {c.in, "refused: '" + c.in + "' (try again)", c.in + "\n" + c.in}) {
      const std::string out = mask_url_credentials(text);
      for (const auto& secret : c.secrets) EXPECT_EQ(out.find(secret), std::string::npos) << out;
      EXPECT_NE(out.find("****:****@"), std::string::npos) << out;
    }
  }
  // URLs without credentials, and texts that only look like them, are kept.
  for (const char* kept : {"https://h.example/x", "https://@h.example/", "https://:@h.example/",
                           "controller://4f6c2a3e-0000-4000-8000-000000000001", "mailto:bob@example.com",
                           "file:///etc/velarix/net.toml", "HTTP://H.EXAMPLE/"}) {
    EXPECT_EQ(mask_url_credentials(kept), kept);
    EXPECT_EQ(mask_url_text(kept), kept);
  }
}

TEST(StatusFormat, MaskUrl) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:pass@example.com/net.toml", "https://****:****@example.com/net.toml"},
      {"https://user@example.com/net.toml", "https://****:****@example.com/net.toml"},
      {"https://:pass@example.com/", "https://****:****@example.com/"},
      {"https://example.com/net.toml", "https://example.com/net.toml"},
      {"controller://4f6c2a3e-0000-4000-8000-000000000001", "controller://4f6c2a3e-0000-4000-8000-000000000001"},
      {"file:///etc/velarix/net.toml", "file:///etc/velarix/net.toml"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(mask_url(*url), c.out) << c.in;
  }
}

}  // namespace
