#pragma once
// How a text from outside (a peer, a server, a file, a command line) is
// written where a person reads it: the log, the status report, the host
// program's output. Header-only, so that the library and the host program,
// which sees only the C interface, write texts by one rule.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velarix::text {

// Length of the well-formed UTF-8 sequence at the start of `s` and its code
// point; 0 when the first byte does not start one.
inline std::size_t decode_utf8(std::string_view s, char32_t& cp) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that move the cursor, end a line or reorder what follows on screen:
// C0, DEL, C1, the line and paragraph separators, and the bidirectional marks,
// embeddings, overrides and isolates.
inline bool is_control(char32_t cp) noexcept {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
         cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// Appends `text` so that it stays on one line and reads back unambiguously:
// a backslash is doubled (and with `quoted` a double quote escaped, the whole
// between double quotes); line feed, carriage return, tab and NUL become
// \n \r \t \0; every other control character \u{hex}; a byte that is not part
// of valid UTF-8 \xhh. When the escaped text would pass `max_bytes` it is cut
// at a character boundary and "...(+N bytes)" follows, N the bytes of `text`
// left out. Other text, UTF-8 included, is kept as it is.
inline void append_escaped(std::string& out, std::string_view text, bool quoted = false,
                           std::size_t max_bytes = kNoLimit) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (quoted) out.push_back('"');
  const std::size_t limit = max_bytes == kNoLimit ? kNoLimit : out.size() + max_bytes;
  char piece_buf[16];
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text.substr(i), cp);
    std::string_view piece;
    std::size_t n = 0;
    const auto hex = [&](std::uint32_t v) {
      char digits[8];
      std::size_t d = 0;
      do {
        digits[d++] = kHex[v & 0xF];
        v >>= 4;
      } while (v != 0);
      while (d > 0) piece_buf[n++] = digits[--d];
    };
    if (len == 0) {
      const auto byte = static_cast<unsigned char>(text[i]);
      piece_buf[n++] = '\\';
      piece_buf[n++] = 'x';
      piece_buf[n++] = kHex[byte >> 4];
      piece_buf[n++] = kHex[byte & 0xF];
      len = 1;
    } else if (cp == '\\' || (quoted && cp == '"')) {
      piece_buf[n++] = '\\';
      piece_buf[n++] = static_cast<char>(cp);
    } else if (cp == '\n' || cp == '\r' || cp == '\t' || cp == 0) {
      piece_buf[n++] = '\\';
      piece_buf[n++] = cp == '\n' ? 'n' : cp == '\r' ? 'r' : cp == '\t' ? 't' : '0';
    } else if (is_control(cp)) {
      piece_buf[n++] = '\\';
      piece_buf[n++] = 'u';
      piece_buf[n++] = '{';
      hex(static_cast<std::uint32_t>(cp));
      piece_buf[n++] = '}';
    } else {
      piece = text.substr(i, len);
    }
    if (n > 0) piece = std::string_view(piece_buf, n);
    if (limit != kNoLimit && out.size() + piece.size() > limit) {
      out += "...(+" + std::to_string(text.size() - i) + " bytes)";
      break;
    }
    out += piece;
    i += len;
  }
  if (quoted) out.push_back('"');
}

inline std::string escaped(std::string_view text, bool quoted = false, std::size_t max_bytes = kNoLimit) {
  std::string out;
  out.reserve(text.size() + (quoted ? 2 : 0));
  append_escaped(out, text, quoted, max_bytes);
  return out;
}

namespace detail {

inline bool is_scheme_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
inline bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// What URL parsers drop wherever it stands.
inline bool is_dropped(char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

// The schemes whose authority needs no "//" and ends at a backslash too
// (letter case and dropped characters aside).
inline bool is_special_scheme(std::string_view scheme) noexcept {
  char lower[6];
  std::size_t n = 0;
  for (char c : scheme) {
    if (is_dropped(c)) continue;
    if (n == sizeof lower) return false;
    lower[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const std::string_view s(lower, n);
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

// Where the user information that starts at `from` ends: the last "@" before
// the authority ends (at "/", "?", "#", a backslash for `special`, or the end);
// npos when there is no "@".
inline std::size_t userinfo_end(std::string_view text, std::size_t from, bool special, std::size_t& authority_end) {
  std::size_t at = std::string_view::npos;
  std::size_t i = from;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    if (c == '@') at = i;
  }
  authority_end = i;
  return at;
}

// Calls `authority(from, special)` for each authority in `text`, found as the
// URL parser finds one: after the scheme, its colon and the slashes (a special
// scheme needs none and takes backslashes too; a tab or line break among them
// is dropped). A "//" where a text or word begins starts an authority too (a
// reference relative to its scheme). `authority` returns where the authority
// ends; the scan goes on from there.
template <class Authority>
void for_each_authority(std::string_view text, Authority&& authority) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/' || text[i] == '\\') {
      // A reference without scheme, "//user:password@host/...", where a text or word begins.
      if (i > 0 && (is_scheme_char(text[i - 1]) || text[i - 1] == ':' || text[i - 1] == '/' || text[i - 1] == '\\')) {
        continue;
      }
      std::size_t k = i;
      std::size_t slashes = 0;
      while (k < text.size() && (text[k] == '/' || text[k] == '\\' || is_dropped(text[k]))) {
        slashes += is_dropped(text[k]) ? 0 : 1;
        ++k;
      }
      if (slashes < 2) continue;
      const std::size_t end = authority(k, true);
      i = end > i ? end - 1 : i;
      continue;
    }
    if (text[i] != ':') continue;
    // The scheme before the colon: scheme characters starting with a letter,
    // read across the characters a parser drops and, as a line break also
    // separates texts, without them.
    const auto scheme_start = [&](bool across_dropped) {
      std::size_t start = i;
      while (start > 0 && (is_scheme_char(text[start - 1]) || (across_dropped && is_dropped(text[start - 1])))) {
        --start;
      }
      while (start < i && !is_alpha(text[start])) ++start;
      return start;
    };
    const std::size_t start = scheme_start(true), plain = scheme_start(false);
    if (start == i && plain == i) continue;
    const bool special = is_special_scheme(text.substr(start, i - start)) ||
                         is_special_scheme(text.substr(plain, i - plain));
    std::size_t k = i + 1;
    std::size_t slashes = 0;
    while (k < text.size() && (text[k] == '/' || (special && text[k] == '\\') || is_dropped(text[k]))) {
      slashes += is_dropped(text[k]) ? 0 : 1;
      ++k;
    }
    // Other schemes have an authority only after "//"; "mailto:a@b" has none.
    if (!special && slashes < 2) continue;
    const std::size_t end = authority(k, special);
    i = end > i ? end - 1 : i;
  }
}

// Whether user information holds credentials: nothing but colons holds none.
inline bool holds_credentials(std::string_view userinfo) noexcept {
  for (char c : userinfo) {
    if (c != ':' && !is_dropped(c)) return true;
  }
  return false;
}

}  // namespace detail

// `text` with the user information of every URL in it replaced by "****:****":
// in each authority (see for_each_authority), up to the last "@" before the
// authority ends at "/", "?", "#" or, for a special scheme, a backslash.
inline std::string mask_userinfo(std::string_view text) {
  using namespace detail;
  std::string out;
  std::size_t done = 0;  // text before this is in `out`
  for_each_authority(text, [&](std::size_t from, bool special) {
    std::size_t end = 0;
    const std::size_t at = userinfo_end(text, from, special, end);
    if (at != std::string_view::npos && holds_credentials(text.substr(from, at - from))) {
      out.append(text.substr(done, from - done));
      out += "****:****";
      done = at;
    }
    return end;
  });
  out.append(text.substr(done));
  return out;
}

// `text`, one URL that the URL parser refused, without credentials. A "#", "?"
// or "/" in a password ends the authority before its "@", and a parser that
// gives up tells nothing of where the credentials end: everything from where
// the first authority starts up to the last "@" of the text is masked.
inline std::string mask_unparsed_url(std::string_view text) {
  std::size_t from = std::string_view::npos;
  detail::for_each_authority(text, [&](std::size_t start, bool) {
    from = start;
    return text.size();
  });
  const std::size_t at = text.rfind('@');
  if (from == std::string_view::npos || at == std::string_view::npos || at < from ||
      !detail::holds_credentials(text.substr(from, at - from))) {
    return mask_userinfo(text);
  }
  std::string out(text.substr(0, from));
  out += "****:****";
  out += text.substr(at);
  return out;
}

}  // namespace velarix::text
