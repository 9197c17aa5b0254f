#include "network/config/toml_shape.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace velarix::network {
namespace {

enum class Over { Depth, Keys, Tables, Elements };

struct Found {
  std::size_t offset;  // where `text` first passes a limit
  Over what;
};

// One bracket of a value that is open.
struct Open {
  std::size_t depth;
  bool array;
  bool before_element;  // in an array, after `[` or `,`: the next value is a new element
};

std::optional<Found> first_fault(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  std::size_t header = 0;   // parts of the current [table] header
  std::vector<Open> open;   // each open value bracket
  std::size_t dots = 0;     // parts of the key being read, less one
  std::size_t keys = 0, tables = 0, elements = 0;
  bool line_start = true;
  auto base = [&] { return open.empty() ? header : open.back().depth; };
  auto skip_string = [&](char q) {
    bool triple = i + 2 < n && t[i + 1] == q && t[i + 2] == q;
    i += triple ? 3 : 1;
    while (i < n) {
      if (q == '"' && t[i] == '\\') {
        i += 2;
        continue;
      }
      if (t[i] == q && (!triple || (i + 2 < n && t[i + 1] == q && t[i + 2] == q))) {
        i += triple ? 3 : 1;
        return;
      }
      if (!triple && t[i] == '\n') return;
      ++i;
    }
  };
  // A value starts here: inside an array after `[` or `,`, a new element.
  auto value_starts = [&]() -> bool {
    if (open.empty() || !open.back().array || !open.back().before_element) return true;
    open.back().before_element = false;
    return ++elements <= kMaxTomlArrayElements;
  };
  while (i < n) {
    char c = t[i];
    if (c == '"' || c == '\'') {
      if (!value_starts()) return Found{i, Over::Elements};
      skip_string(c);
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      if (open.empty()) dots = 0;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '[' && line_start && open.empty()) {
      // A table header: its dotted parts set the depth of what follows; each
      // part is a key, the header a table, and `[[` an element of its array.
      const std::size_t at = i;
      if (i + 1 < n && t[i + 1] == '[' && ++elements > kMaxTomlArrayElements) return Found{at, Over::Elements};
      if (++tables > kMaxTomlTables) return Found{at, Over::Tables};
      std::size_t parts = 1;
      ++i;
      while (i < n && t[i] != ']' && t[i] != '\n') {
        if (t[i] == '"' || t[i] == '\'') {
          skip_string(t[i]);
          continue;
        }
        if (t[i] == '.' && ++parts > kMaxTomlNesting) return Found{i, Over::Depth};
        ++i;
      }
      keys += parts;
      if (keys > kMaxTomlKeys) return Found{at, Over::Keys};
      header = parts;
      dots = 0;
      line_start = false;
      continue;
    }
    line_start = false;
    switch (c) {
      case '[':
      case '{':
        if (!value_starts()) return Found{i, Over::Elements};
        if (c == '{' && ++tables > kMaxTomlTables) return Found{i, Over::Tables};
        open.push_back(Open{base() + dots + 1, c == '[', c == '['});
        if (open.back().depth > kMaxTomlNesting) return Found{i, Over::Depth};
        dots = 0;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        dots = 0;
        break;
      case ',':
        if (!open.empty() && open.back().array) open.back().before_element = true;
        dots = 0;
        break;
      case '.':
        if (base() + ++dots > kMaxTomlNesting) return Found{i, Over::Depth};
        break;
      case '=':
        // A key/value pair: the key has `dots` + 1 parts.
        keys += dots + 1;
        if (keys > kMaxTomlKeys) return Found{i, Over::Keys};
        break;
      default:
        if (!value_starts()) return Found{i, Over::Elements};
        break;
    }
    ++i;
  }
  return std::nullopt;
}

std::string message(Over what) {
  switch (what) {
    case Over::Depth:
      return std::string(kTomlTooDeep);
    case Over::Keys:
      return fmt::format("more than {} keys, the most a document may hold", kMaxTomlKeys);
    case Over::Tables:
      return fmt::format("more than {} tables, the most a document may hold", kMaxTomlTables);
    case Over::Elements:
      return fmt::format("more than {} array elements, the most a document may hold", kMaxTomlArrayElements);
  }
  return {};
}

}  // namespace

std::optional<ShapeFault> toml_shape_fault(std::string_view text) {
  const auto found = first_fault(text);
  if (!found) return std::nullopt;
  const std::string_view before = text.substr(0, found->offset);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  return ShapeFault{{static_cast<std::size_t>(1 + std::count(before.begin(), before.end(), '\n')),
                     found->offset - line_start + 1},
                    message(found->what)};
}

}  // namespace velarix::network
