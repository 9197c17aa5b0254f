#pragma once
// A guard on the shape of TOML texts, run before the TOML library sees them:
// how deep they nest and how much they hold.
//
// The TOML library builds and frees nested tables recursively, so a key with a
// few thousand dotted parts exhausts a small thread stack (512 KiB is common
// for secondary threads on a phone). And it builds a tree of separately
// allocated nodes, each costing several times the text it stands for: within
// the 2 MiB a document may have, 300,000 one-line keys, tables or array
// elements cost hundreds of megabytes while they are read. Every reader of TOML
// from a file or a peer checks the text with this guard first.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velarix::network {

// Deeper than any real document comes; shallow enough for a 512 KiB stack.
inline constexpr std::size_t kMaxTomlNesting = 256;

// What a document may hold. The largest real network document lists 8,192
// members (as many as a node keeps peers), each a `[[node]]` table of up to
// four keys and a few groups; the controller's answer holds every network of
// the node, whose members together are about as many, written
// `[[network.node]]`. Counted so, such a document has about 49,000 keys,
// 8,200 tables and 41,000 array elements. An agent file entry of a network
// takes 4 keys, a table and an element: over 16,000 networks fit.
inline constexpr std::size_t kMaxTomlKeys = 65536;
inline constexpr std::size_t kMaxTomlTables = 16384;
inline constexpr std::size_t kMaxTomlArrayElements = 65536;

inline constexpr std::string_view kTomlTooDeep = "keys and values nest deeper than 256 levels";

// A place in a text: line and column, both from 1; the column counts bytes.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

struct ShapeFault {
  TextPosition at;
  std::string message;  // kTomlTooDeep, or which count passes its limit
};

// Where `text` first nests deeper than kMaxTomlNesting through dotted keys,
// table headers or nested values, or holds more keys, tables or array elements
// than the limits above; nothing when it stays within them. The counts: every
// part of a key, in a key/value pair or a table header (`[[network.node]]` is
// two keys); a table for every header and inline table; an array element for
// every value in an array and every `[[...]]` header. Strings and comments are
// skipped. The depth errs on the side of depth (a float in a value counts as
// one more level), which no real document comes near. Runs in constant stack
// and linear time.
std::optional<ShapeFault> toml_shape_fault(std::string_view text);

}  // namespace velarix::network
