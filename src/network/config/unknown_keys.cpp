/*
 * Writes TOML keys and strings so a reader can take them back, shortens key names for log lines,
 * keeps a document's unknown keys in line order, and hashes a document's bytes into its version.
 * shown_key writes a key bare when is_bare_key allows it and escaped and quoted otherwise.
 * UnknownKeyList::add keeps kept_ sorted by line and capped at kMaxLines, while count_ counts
 * every key added.
 */
#include "network/config/unknown_keys.h"

#include <algorithm>
#include <cstdio>

#include "text/safe_text.h"
#include "util/keyed_hash.h"
#include "util/utf8.h"

namespace velarix::network {
namespace {

// A key's name is shown up to this many bytes.
constexpr std::size_t kMaxShownKeyBytes = 64;

}  // namespace

bool is_bare_key(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::expected<std::string, std::string> toml_basic_string(std::string_view s) {
  if (!util::utf8::is_valid(s)) return std::unexpected(std::string("string is not valid UTF-8"));
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string shown_key(std::string_view k) {
  std::string_view cut = k.substr(0, kMaxShownKeyBytes);
  // While the byte just past the cut is a UTF-8 continuation byte (10xxxxxx), the cut shrinks, so
  // no character is split: a two-byte character at bytes 63 and 64 leaves a 63-byte cut.
  while (cut.size() < k.size() && !cut.empty() && (static_cast<unsigned char>(k[cut.size()]) & 0xC0) == 0x80) {
    cut.remove_suffix(1);
  }
  // An empty key is not bare, so it is shown as a quoted empty string.
  std::string out = is_bare_key(cut) ? std::string(cut) : text::escaped(cut, true);
  if (cut.size() < k.size()) out += "...";
  return out;
}

void UnknownKeyList::add(std::string path, std::size_t line) {
  ++count_;
  // upper_bound puts the key after every kept key on the same line, which keeps kept_ sorted by
  // line and, among equal lines, in the order added.
  const auto at = std::upper_bound(kept_.begin(), kept_.end(), line,
                                   [](std::size_t l, const Key& k) { return l < k.line; });
  // A key that would go to the end of a full list is only counted; otherwise the key at the
  // highest line is dropped after the insert.
  if (at == kept_.end() && kept_.size() >= kMaxLines) return;
  kept_.insert(at, Key{std::move(path), line});
  if (kept_.size() > kMaxLines) kept_.pop_back();
}

std::uint64_t document_version(std::string_view text) noexcept {
  return p2p::util::keyed_hash(text.data(), text.size());
}

}  // namespace velarix::network
