#include <gtest/gtest.h>

#include "agent/url.h"

using velarix::agent::Url;

TEST(Url, Normalises) {
  struct Case {
    const char* text;
    const char* normal;
  } cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM/Path", "https://example.com/Path"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:8443/x?q=1#f", "https://example.com:8443/x?q=1#f"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://user:pw@example.com/", "http://user:pw@example.com/"},
      {"file:///etc/velarix/net.toml", "file:///etc/velarix/net.toml"},
      {"FILE://localhost/tmp/x", "file:///tmp/x"},
      {"controller://0f8fad5b-d9cb-469f-a165-70867728950e", "controller://0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"Controller://ABC", "controller://ABC"},
      // What configuration files hold and browsers accept.
      {"file:///srv/my nets/a.toml", "file:///srv/my%20nets/a.toml"},
      {"https://bücher.example/net", "https://xn--bcher-kva.example/net"},
      {"https://例え.テスト/", "https://xn--r8jz45g.xn--zckzah/"},
      {"https://ＥＸＡＭＰＬＥ。com/", "https://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"  https://example.com/x \n", "https://example.com/x"},
      {"https://exa\tmple.com/x\r\ny", "https://example.com/xy"},
      {"http:host/x", "http://host/x"},
      {"https:///p", "https://p/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/?'", "http://h/?%27"},
      {"sc://h/?'", "sc://h/?'"},
      {"http://a:b@c:d@h/", "http://a:b%40c%3Ad@h/"},
      {"http://@h/", "http://h/"},
      {"http://h:0080/", "http://h/"},
      {"file:///C|/x", "file:///C:/x"},
      {"sc:/.//p", "sc:/.//p"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      // Where a widely used implementation strays, the standard's answer.
      {"sc://h/..", "sc://h/"},
      {"http://h/a/.x/b/../c", "http://h/a/.x/c"},
      {"file:/x:y/..", "file:///"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error();
    EXPECT_EQ(u->as_str(), c.normal) << c.text;
    // The normal form is a fixed point.
    EXPECT_EQ(Url::parse(u->as_str())->as_str(), c.normal) << c.text;
  }
}

TEST(Url, KeysTellApartWhatNamesDifferentResources) {
  auto same = [](const char* a, const char* b) { return *Url::parse(a) == *Url::parse(b); };
  EXPECT_TRUE(same("https://EXAMPLE.com", "https://example.com/"));
  EXPECT_TRUE(same("http://%41.example/", "http://a.example/"));
  EXPECT_TRUE(same("https://example.com:443/a/../b", "https://example.com/b"));
  // An encoded path character is not the character: servers may see them differently.
  EXPECT_FALSE(same("https://h/%41", "https://h/A"));
  EXPECT_FALSE(same("https://h/a%2fb", "https://h/a/b"));
  EXPECT_FALSE(same("controller://ABC", "controller://abc"));
}

TEST(Url, Parts) {
  auto u = *Url::parse("https://us%20er:p%40ss@Example.com:8443/a/b?q=1#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_TRUE(u.is_special());
  EXPECT_EQ(u.username(), "us%20er");
  EXPECT_EQ(u.password(), "p%40ss");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "q=1");
  EXPECT_EQ(u.fragment(), "frag");

  auto plain = *Url::parse("http://h");
  EXPECT_EQ(plain.username(), "");
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.port_or_known_default(), 80);
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(Url::parse("http://h/?#")->query(), "");
  EXPECT_EQ(Url::parse("http://[::1]/")->host(), "[::1]");

  auto ctl = *Url::parse("controller://0f8fad5b");
  EXPECT_EQ(ctl.scheme(), "controller");
  EXPECT_FALSE(ctl.is_special());
  EXPECT_EQ(ctl.host(), "0f8fad5b");
  EXPECT_EQ(ctl.path(), "");
  EXPECT_EQ(ctl.port_or_known_default(), std::nullopt);

  auto mail = *Url::parse("mailto:a@b?subject=x");
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_FALSE(mail.has_host());
  EXPECT_EQ(mail.path(), "a@b");

  auto file = *Url::parse("file:///tmp/a.toml");
  EXPECT_TRUE(file.has_host());
  EXPECT_EQ(file.host(), "");
  EXPECT_EQ(file.path(), "/tmp/a.toml");
}

TEST(Url, JoinsRelativeReferences) {
  const auto base = *Url::parse("https://u:p@example.com:8443/a/b/c?q#f");
  struct Case {
    const char* ref;
    const char* joined;
  } cases[] = {
      {"d", "https://u:p@example.com:8443/a/b/d"},
      {"../d", "https://u:p@example.com:8443/a/d"},
      {"../../../../d", "https://u:p@example.com:8443/d"},
      {"/d?x", "https://u:p@example.com:8443/d?x"},
      {"?x", "https://u:p@example.com:8443/a/b/c?x"},
      {"#g", "https://u:p@example.com:8443/a/b/c?q#g"},
      {"", "https://u:p@example.com:8443/a/b/c?q"},
      {"//other.example/x", "https://other.example/x"},
      {"\\\\other.example\\x", "https://other.example/x"},
      {"http://elsewhere/", "http://elsewhere/"},
      {"https:d", "https://u:p@example.com:8443/a/b/d"},
  };
  for (const auto& c : cases) {
    auto j = base.join(c.ref);
    ASSERT_TRUE(j) << c.ref << ": " << j.error();
    EXPECT_EQ(j->as_str(), c.joined) << c.ref;
  }
  EXPECT_EQ(Url::parse("file:///C:/dir/f")->join("/x")->as_str(), "file:///C:/x");
  EXPECT_EQ(Url::parse("sc:opaque")->join("#f")->as_str(), "sc:opaque#f");
  EXPECT_EQ(Url::parse("sc:opaque")->join("x?y").error(), "relative URL with a cannot-be-a-base base");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "relative URL without a base"},
      {"example.com", "relative URL without a base"},
      {"/relative/path", "relative URL without a base"},
      {"1http://example.com", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"sc://:80/", "empty host"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"sc://a b/", "invalid domain character"},
      {"http://example.com:port/", "invalid port number"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:99999999999999999999/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://a.0x/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://xn--a.example/", "invalid international domain name"},
      {"http://%C2%AD/", "invalid international domain name"},  // a soft hyphen maps to nothing
      {"http://%FF.example/", "invalid international domain name"},
      {"http://a\xE2\x80\x8D" "b.example/", "invalid international domain name"},  // a joiner out of context
      // Symbols that IDNA2008 leaves out, even where UTS #46 alone would map them.
      {"http://\xE2\x98\x83.example/", "invalid international domain name"},
      {"http://h/\xFF", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.text);
    ASSERT_FALSE(u) << c.text << " gave " << u->as_str();
    EXPECT_EQ(u.error(), c.error) << c.text;
  }
}
