// The TOML guard, against the TOML library compiled here from its headers: in
// the sanitizer build, UndefinedBehaviorSanitizer sees inside the parser, so a
// text the guard lets through that reaches the library's unreachable branch
// stops the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <toml++/toml.h>

#include "network/config/toml_guard.h"
#include "network/config/toml_shape.h"

namespace velarix::network::toml_guard {
namespace {

// Encodes a code point as UTF-8, choosing the form by range: one byte below 0x80, two below 0x800,
// three below 0x10000, four above. Example: 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 |
// (0xE9 & 0x3F) = 0xA9.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// What every reader does: the guard first, the library only for what it lets through.
bool guarded_parse(std::string_view text) {
  // An engaged result from check means refusal, so refused text never reaches the library.
  if (check(text)) return false;
  // Text the guard passes may still be invalid TOML. The parse error is caught and turned into
  // false, so what can fail a test here is undefined behaviour inside the parser, which the
  // sanitizer build reports.
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

TEST(TomlGuard, RefusesGapCharactersWhereTheLibraryTestsForWhitespace) {
  const std::string e = utf8(0xE9);  // é, in the first gap
  // line and column stay 0 for texts the guard passes and are compared only for faults. Columns
  // count code points, not bytes: in the code-point case, the é inside the string takes two bytes
  // but one column, so the second gap character lands at column 9, not 10.
  struct Case {
    const char* name;
    std::string text;
    bool fault;
    std::size_t line = 0, column = 0;
  } cases[] = {
      {"the whole document", "\xca\x99", true, 1, 1},
      {"start of a later line", "a = 1\n\xca\x99", true, 2, 1},
      {"a key", e + " = 1", true, 1, 1},
      {"inside a bare key", "a" + e + " = 1", true, 1, 2},
      {"table header", "[" + e + "]", true, 1, 2},
      {"after a value", "a = 1" + e, true, 1, 6},
      {"after a quoted key", "\"k\"" + e + " = 1", true, 1, 4},
      {"columns count code points", "a = \"" + e + "\" \xca\x99", true, 1, 9},
      {"basic string", "a = \"" + e + "\"", false},
      {"escaped quote, then still in the string", "a = \"\\\"" + e + "\"", false},
      {"literal string", "a = '" + e + "'", false},
      {"comment", "# " + e + "\na = 1", false},
      {"multi-line basic string", "a = \"\"\"\n" + e + "\n\"\"\"", false},
      {"multi-line literal string with a backslash", "a = '''\\" + e + "'''", false},
      {"after a backslash in a multi-line string", "a = \"\"\"x\\" + e + "\"\"\"", true, 1, 10},
      {"after backslash and space", "a = \"\"\"x\\ " + e + "\"\"\"", true, 1, 11},
      {"first character a line-ending backslash joins", "a = \"\"\"x\\\n   " + e + "\"\"\"", true, 2, 4},
      {"over blank lines", "a = \"\"\"x\\\n\n\t\r\n " + e + "\"\"\"", true, 4, 2},
      {"through U+00A0, which the library skips as space", "a = \"\"\"x\\\n\xc2\xa0" + e + "\"\"\"", true, 2, 2},
      {"first character of a joined line outside the gaps", "a = \"\"\"x\\\n  \xe4\xb8\xad\"\"\"", false},
      {"after the first non-space of a joined line", "a = \"\"\"x\\\n  y" + e + "\"\"\"", false},
      {"escaped backslash is no join", "a = \"\"\"x\\\\\n" + e + "\"\"\"", false},
      {"two quotes inside a multi-line string", "a = \"\"\"\"\"" + e + "\"\"\"", false},
      {"five closing quotes end the string", "a = \"\"\"x\"\"\"\"\"" + e, true, 1, 14},
      {"five closing quotes of a literal string", "a = '''x'''''" + e, true, 1, 14},
      {"empty string, then outside", "a = \"\"" + e, true, 1, 7},
      {"other gaps", "\xe2\xb1\x9e", true, 1, 1},
      {"other gaps (U+3001)", "\xe3\x80\x81", true, 1, 1},
      {"other gaps (U+FB26)", "\xef\xac\xa6", true, 1, 1},
      {"other gaps (U+FEFE)", "\xef\xbb\xbe", true, 1, 1},
      {"any other non-ASCII outside strings (U+049A)", "\xd2\x9a", true, 1, 1},
      {"non-ASCII space outside strings (U+00A0)", "a =\xc2\xa0" "1", true, 1, 4},
      {"line separator where a value is expected (U+2028)", "x = [\xe2\x80\xa8]", true, 1, 6},
      {"next line where a key is expected (U+0085)", "[\xc2\x85]", true, 1, 2},
      {"leading byte-order mark", "\xef\xbb\xbf" "a = 1", false},
      {"byte-order mark later on", "a = 1\xef\xbb\xbf", true, 1, 6},
      {"line separator after a backslash", "a = \"\"\"x\\\xe2\x80\xa8\"\"\"", true, 1, 10},
      {"joined line starting with a line separator", "a = \"\"\"x\\\n\xe2\x80\xa8" + e + "\"\"\"", false},
      {"not UTF-8 before the gap: the library stops first", "\xff\xca\x99", false},
      {"overlong form is not UTF-8", "\xc1\xa9", false},
      {"plain ASCII", "a = 1\n[b]\nc = \"d\"", false},
  };
  // Each case checks that a fault is reported or not, as expected. The position and message are
  // compared only for a fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = check(c.text);
    EXPECT_EQ(f.has_value(), c.fault);
    // If the guard faults where none is expected, the check above already fails, and the position
    // is not compared.
    if (f && c.fault) {
      EXPECT_EQ(f->line, c.line);
      EXPECT_EQ(f->column, c.column);
      EXPECT_NE(f->message.find("unsupported character U+"), std::string::npos) << f->message;
    }
    // Whatever the guard lets through, the library reads without undefined behaviour.
    if (!f) (void)guarded_parse(c.text);
  }
  // For one input, the whole message is pinned, not only its prefix.
  EXPECT_EQ(check("\xca\x99")->message, "unsupported character U+0299 outside a string or comment");
}

// Every code point of the Basic Multilingual Plane in the places the library
// tests for whitespace: what the guard passes parses without undefined behaviour.
TEST(TomlGuard, NoCodePointThatPassesReachesTheGap) {
  // Each row is a prefix and a suffix put around the code point. They cover the places the library
  // tests for whitespace, and strings and comments, where the guard lets non-ASCII through and the
  // library must still read it safely.
  const char* templates[][2] = {
      {"", ""},
      {"a = 1", ""},
      {"a ", "= 1"},
      {"a = true", ""},
      {"x = [1, ", "]"},
      {"x = [", "]"},
      {"x = ", ""},
      {"x = {", "}"},
      {"[", "]"},
      {"[[a]]\na.", "b = 1"},
      {"a = 1979-05-27", ""},
      {"a = \"\"\"\\", "\"\"\""},
      {"a = \"\"\"x\\\n  ", "\"\"\""},
      {"a = \"", "\""},
      {"a = '''", "'''"},
      {"a = \"\"\"x\\\n  y", "\"\"\""},
      {"# ", ""},
  };
  // The count must end above zero, or the loop would never hand anything to the library.
  std::size_t passed = 0;
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    // Surrogate values are not scalar values and have no valid UTF-8 form, so they are skipped.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string cp = utf8(c);
    for (const auto& t : templates) {
      const std::string text = std::string(t[0]) + cp + t[1];
      // As in guarded_parse, only passed texts are parsed. Refused ones never reach the library.
      if (!check(text)) {
        ++passed;
        (void)guarded_parse(text);
      }
    }
  }
  EXPECT_GT(passed, 0u);
}

// What a document holds is counted before the library builds its tree: a
// document at each limit is read, one more key, table or array element is
// refused where it stands, naming the count and its limit.
TEST(TomlGuard, CountsKeysTablesAndArrayElementsUpToTheirLimits) {
  // Cases are built from these limits. The message texts below spell the same numbers out, so the
  // two must change together.
  const std::size_t keys = kMaxTomlKeys, tables = kMaxTomlTables, elements = kMaxTomlArrayElements;
  const auto lines = [](std::size_t n, auto&& line) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += line(i);
    return text;
  };
  // key_lines(2, "k", " = 1\n") gives "k0 = 1\nk1 = 1\n". The index keeps every key distinct.
  const auto key_lines = [&](std::size_t n, std::string_view prefix, std::string_view value) {
    return lines(n, [&](std::size_t i) { return std::string(prefix) + std::to_string(i) + std::string(value); });
  };
  // array(3, "1") gives "a = [1, 1, 1]\n". Element 0 starts at column 6, and each later one adds
  // its width plus 2 for ", ". So element i of width 1 is at column 6 + 3 * i, and of width 2 at 6
  // + 4 * i.
  const auto array = [](std::size_t n, std::string_view element) {
    std::string text = "a = [";
    for (std::size_t i = 0; i < n; ++i) text += std::string(i == 0 ? "" : ", ") + std::string(element);
    return text + "]\n";
  };
  const std::string too_many_keys = "more than 65536 keys, the most a document may hold";
  const std::string too_many_tables = "more than 16384 tables, the most a document may hold";
  const std::string too_many_elements = "more than 65536 array elements, the most a document may hold";
  struct Case {
    const char* name;
    std::string text;
    std::string fault;  // "" when it is read
    std::size_t line = 0, column = 0;  // column 0: not checked
  } cases[] = {
      {"keys at the limit", key_lines(keys, "k", " = 1\n"), ""},
      {"one key more", key_lines(keys + 1, "k", " = 1\n"), too_many_keys, keys + 1, 8},
      {"each part of a dotted key counts", key_lines(keys / 2 + 1, "d.k", " = 1\n"), too_many_keys, keys / 2 + 1, 10},
      {"each part of a table header counts", key_lines(keys / 5 + 1, "[h", ".a.b.c.d]\n"), too_many_keys,
       keys / 5 + 1, 1},
      {"keys of an inline table", "t = {" + key_lines(keys - 1, ", k", " = 1").substr(2) + ", x = 2}\n",
       too_many_keys, 1},
      {"tables at the limit", key_lines(tables, "[t", "]\n"), ""},
      {"one table more", key_lines(tables + 1, "[t", "]\n"), too_many_tables, tables + 1, 1},
      {"array of tables", key_lines(tables + 1, "[[node]] # ", "\n"), too_many_tables, tables + 1, 1},
      {"inline tables", array(tables + 1, "{}"), too_many_tables, 1, 6 + 4 * tables},
      {"array elements at the limit", array(elements, "1"), ""},
      {"one array element more", array(elements + 1, "1"), too_many_elements, 1, 6 + 3 * elements},
      {"strings and arrays as elements", array(elements / 2, "'x'") + array(elements / 2 + 1, "[]"),
       too_many_elements, 2, 6 + 4 * (elements / 2)},
      {"elements of a nested array", "a = [" + array(elements, "1").substr(4, 3 * elements) + ", 2]\n",
       too_many_elements, 1},
      // Each `[[t]]` header is an element of its array, counted with all the others.
      {"array-of-tables headers count as elements",
       array(60000, "1") + lines(10000, [](std::size_t) { return std::string("[[t]]\n"); }), too_many_elements,
       2 + (elements - 60000), 1},
      // Nothing in strings and comments counts.
      {"separators inside strings and comments",
       key_lines(keys, "k", " = \"= [ { , = ]\" # = [[x]] {\n") + "s = '''\n" + std::string(keys, '=') + "\n'''\n",
       too_many_keys, keys + 1, 3},
  };
  // A case with an empty fault must both pass the guard and parse. Any other case must be refused
  // with exactly its message and line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = check(c.text);
    if (c.fault.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so f is dereferenced
      // only when it holds a fault.
      EXPECT_FALSE(f) << f->message << " at line " << f->line << ", column " << f->column;
      // A document exactly at each limit must also be read by the library, so the guard refuses
      // nothing the limits allow.
      EXPECT_TRUE(guarded_parse(c.text)) << "the library reads what the guard lets through";
      continue;
    }
    // A missing fault is reported once, and the checks below that would dereference the empty
    // result are skipped.
    if (!f) {
      ADD_FAILURE() << "read, not refused";
      continue;
    }
    EXPECT_EQ(f->message, c.fault);
    EXPECT_EQ(f->line, c.line);
    if (c.column != 0) {
      EXPECT_EQ(f->column, c.column);
    }
  }
}

#ifdef VELARIX_UBSAN
// Without the guard the library does reach its unreachable branch: this is what
// the guard is for.
TEST(TomlGuardDeathTest, TheLibraryAloneReachesUndefinedBehaviour) {
  // The threadsafe style runs the statement in a freshly started child process. This suits a test
  // binary whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement catches parse_error, so an ordinary rejection returns normally and fails the
  // death expectation. Only a sanitizer stop whose report mentions "unreachable" passes.
  EXPECT_DEATH(
      {
        try {
          (void)toml::parse("\xca\x99");
        } catch (const toml::parse_error&) {
        }
      },
      "unreachable");
}
#endif

}  // namespace
}  // namespace velarix::network::toml_guard
