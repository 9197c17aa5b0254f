#pragma once
// Keys a reader met but does not know. A misspelt key (`group` for `groups`,
// `[[routes]]` for `[[route]]`) is skipped with its value, so it would be
// lost without a word: readers collect such keys, and their callers report
// them, one WARN each, "unknown key PATH at line N". The agent file and the
// network documents share this.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.h"

namespace velarix::network {

// A TOML basic string ("..." with escapes); text that is not UTF-8 cannot be written.
std::expected<std::string, std::string> toml_basic_string(std::string_view s);

// Whether a key can be written bare (letters, digits, `_` and `-`).
bool is_bare_key(std::string_view key);

// A key's name as it would be written: bare when it can be, else a basic
// string (so no control character reaches a log line); cut after 64 bytes.
std::string shown_key(std::string_view key);

class UnknownKeyList {
 public:
  // A document gets no more WARN lines than this; the rest are counted in one line.
  static constexpr std::size_t kMaxLines = 32;

  struct Key {
    std::string path;  // dotted, list entries with their index: node[1].group
    std::size_t line;  // from 1; 0 where the input gives no lines (a parsed JSON value)
  };

  // Keeps the first kMaxLines keys by line (in the order added among equal
  // lines) and counts every key.
  void add(std::string path, std::size_t line);

  // The same, with the path made by `make_path()` only for a key that is kept:
  // a document may hold very many unknown keys, and most are only counted.
  template <class MakePath>
  void add(std::size_t line, MakePath&& make_path) {
    if (!keeps(line)) {
      ++count_;
      return;
    }
    add(std::forward<MakePath>(make_path)(), line);
  }

  // Counts `n` more keys that are not among those kept (a caller that chose
  // what to keep itself).
  void count_more(std::size_t n) noexcept { count_ += n; }

  const std::vector<Key>& kept() const noexcept { return kept_; }
  std::size_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  // One WARN per kept key, "unknown key PATH at line N" ("unknown key PATH"
  // without a line), then "N more unknown keys in <where>" for the rest.
  void warn(std::string_view where) const {
    warn(where, [](auto&& write) { write(); });
  }
  // The same, each line written by `gate(write)`: it calls `write()` or holds
  // the line back (a log limiter).
  template <class Gate>
  void warn(std::string_view where, Gate&& gate) const {
    for (const Key& k : kept_) {
      gate([&] {
        if (k.line != 0) {
          log::warn("unknown key {} at line {}", k.path, k.line);
        } else {
          log::warn("unknown key {}", k.path);
        }
      });
    }
    if (count_ > kept_.size()) gate([&] { log::warn("{} more unknown keys in {}", count_ - kept_.size(), where); });
  }

 private:
  // Whether a key at `line` would be among the first kMaxLines.
  bool keeps(std::size_t line) const noexcept { return kept_.size() < kMaxLines || line < kept_.back().line; }

  std::vector<Key> kept_;
  std::size_t count_ = 0;
};

// What reading a document noticed beside its values, for the lines given once
// per version of a document rather than at every read.
struct DocumentNotes {
  std::uint64_t version = 0;  // keyed hash of the document's bytes (this process only)
  UnknownKeyList unknown_keys;
};

// The version of a document: a keyed hash of its bytes.
std::uint64_t document_version(std::string_view text) noexcept;

}  // namespace velarix::network
