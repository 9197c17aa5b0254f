/*
 * Reads network configuration documents from a flat list of parser events (TOML, JSON text or an
 * already parsed JSON value) into NetworkConfig and MultiNetworkConfig, and reports failures as
 * ReadError with a key path, a position and a quoted source line where the input form has them.
 * EventReader walks the events with peek and next and keeps a path of keys and indexes that error
 * texts use. read_struct reads each record either as a map or positionally as an array, and small
 * list, optional and string-conversion readers fill its fields. The deserialize_* functions turn
 * lists into maps and sets and report a repeat at the entry that repeats by searching the events
 * again from the list's start. locate_node_field and locate_route_field use the same search after
 * reading to place a message about one node or route.
 */
#include "network/config/reader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "network/config/unicode_lower.h"

namespace velarix::network::detail {
namespace {

// A syntax-error event that peek and next return once every event has been consumed, so running
// off the end is reported like malformed input; unexpected compares addresses with it to tell it
// apart from a syntax error inside the stream.
const Event kEndOfInput = [] {
  Event e;
  e.type = EventType::SyntaxError;
  e.text = "unexpected end of input";
  return e;
}();

// A string as a quoted, escaped literal, for error texts.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Names the kind of value an event starts, for "invalid type" messages; end and syntax-error
// events fall through to "end of value".
std::string describe(const Event& e) {
  switch (e.type) {
    case EventType::ObjectBegin:
      return "map";
    case EventType::ArrayBegin:
      return "sequence";
    case EventType::Null:
      return "null";
    case EventType::Bool:
      return fmt::format("boolean `{}`", e.boolean);
    case EventType::Integer:
      return fmt::format("integer `{}`", e.integer);
    case EventType::Unsigned:
      return fmt::format("integer `{}`", e.unsigned_integer);
    case EventType::Float: {
      std::string f = fmt::format("{}", e.floating);
      // When the formatted number holds none of '.', 'e', 'E', 'i' or 'n' (the last two covering
      // inf and nan), ".0" is added so a whole value is shown as floating point and not as an
      // integer.
      if (f.find_first_of(".eEin") == std::string::npos) f += ".0";
      return fmt::format("floating point `{}`", f);
    }
    case EventType::String:
      return "string " + quoted(e.text);
    case EventType::Key:
      return "map key";
    case EventType::ObjectEnd:
    case EventType::ArrayEnd:
    case EventType::SyntaxError:
      break;
  }
  return "end of value";
}

ReadError::Position position_of_offset(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

// Where event `e` of `stream` stands, as the input form gives it.
std::optional<ReadError::Position> position_of(const EventStream& stream, const Event& e) {
  switch (stream.form) {
    case Form::Toml:
      if (e.line != 0) return ReadError::Position{e.line, e.column};
      break;
    case Form::JsonText:
      if (e.offset != static_cast<std::size_t>(-1)) return position_of_offset(stream.text, e.offset);
      break;
    case Form::JsonValue:
      break;
  }
  return std::nullopt;
}

// --- entries of a document's events --------------------------------------------
// For messages about one entry of a list: found again in the events, which
// cost nothing while a document reads well.

// The index of the event after the value whose first event is `i`.
std::size_t after_value(const EventList& ev, std::size_t i) {
  // Depth counts open maps and arrays: a scalar at depth 0 returns i+1 at once, a container
  // returns the index past its matching end, and an end event at depth 0 returns i itself because
  // no value starts there. For [ArrayBegin, Integer, ArrayEnd, String] from 0 the result is 3. A
  // syntax error returns ev.size() so callers' loops stop.
  std::size_t depth = 0;
  for (; i < ev.size(); ++i) {
    switch (ev[i].type) {
      case EventType::ObjectBegin:
      case EventType::ArrayBegin:
        ++depth;
        break;
      case EventType::ObjectEnd:
      case EventType::ArrayEnd:
        if (depth == 0) return i;  // no value here
        --depth;
        break;
      case EventType::SyntaxError:
        return ev.size();
      default:
        break;
    }
    if (depth == 0) return i + 1;
  }
  return ev.size();
}

// The first event of entry `n` of the list (or positional record) whose first event is `list`.
std::optional<std::size_t> list_entry(const EventList& ev, std::size_t list, std::size_t n) {
  // Hops from entry to entry with after_value, stopping at the list's end or a syntax error;
  // asking for an entry past the last one gives none.
  if (list >= ev.size() || ev[list].type != EventType::ArrayBegin) return std::nullopt;
  std::size_t i = list + 1;
  for (std::size_t k = 0; i < ev.size() && ev[i].type != EventType::ArrayEnd && ev[i].type != EventType::SyntaxError;
       ++k, i = after_value(ev, i)) {
    if (k == n) return i;
  }
  return std::nullopt;
}

// The first event of the value of field `name` (declaration index `index`,
// for a record given positionally) of the record whose first event is `record`.
std::optional<std::size_t> field_value(const EventList& ev, std::size_t record, std::string_view name,
                                       std::size_t index) {
  // In a map, keys and values alternate, so after each key the walk skips its value to reach the
  // next key, and a matching key's value is the event right after it; the first matching key wins.
  // Positional records use the declaration index instead.
  if (record >= ev.size()) return std::nullopt;
  if (ev[record].type == EventType::ArrayBegin) return list_entry(ev, record, index);
  if (ev[record].type != EventType::ObjectBegin) return std::nullopt;
  for (std::size_t i = record + 1; i < ev.size() && ev[i].type == EventType::Key; i = after_value(ev, i + 1)) {
    if (ev[i].text == name) return i + 1;
  }
  return std::nullopt;
}

// --- records ------------------------------------------------------------------

struct FieldDesc {
  // A required field must appear in map form and may not be left off the end of the positional
  // form.
  std::string_view name;
  bool required;
};

// " (unknown key in the record: `hostnme`)" for the first keys of a record
// that it does not know (`count` of them in all), or nothing.
template <std::size_t N>
std::string beside_unknown_keys(const std::array<const Event*, N>& keys, std::size_t count) {
  // Names at most N keys; with N = 3 and count 5 the text lists three and ends with " and 2 more".
  if (count == 0) return {};
  std::string out = count == 1 ? " (unknown key in the record: " : " (unknown keys in the record: ";
  for (std::size_t i = 0; i < std::min(count, N); ++i) out += (i == 0 ? "`" : ", `") + shown_key(keys[i]->text) + "`";
  if (count > N) out += fmt::format(" and {} more", count - N);
  return out + ")";
}

// Reads a record given as a table/object or positionally as an array of its
// values in declaration order. `read_field(i)` reads the value of field i.
template <std::size_t N, class ReadField>
std::expected<void, ReadError> read_struct(EventReader& r, std::string_view struct_name,
                                           const std::array<FieldDesc, N>& fields, ReadField&& read_field) {
  auto described_length = [&](std::size_t got) {
    return fmt::format("invalid length {}, expected struct {} with {} element{}", got, struct_name, N,
                       N == 1 ? "" : "s");
  };
  // Marks the fields read so far, for the duplicate check and for the required-field check after
  // the record ends.
  std::array<bool, N> seen{};
  const Event& first = r.peek();
  if (first.type == EventType::ObjectBegin) {
    r.next();
    // The record's first unknown keys, named beside a missing field: most often it is one of them misspelt.
    std::array<const Event*, 3> unknown{};
    std::size_t unknown_count = 0;
    for (;;) {
      const Event& e = r.peek();
      if (e.type == EventType::ObjectEnd) {
        r.next();
        break;
      }
      if (e.type != EventType::Key) return std::unexpected(r.unexpected("a map key"));
      r.next();
      std::optional<std::size_t> idx;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name == e.text) idx = i;
      }
      if (!idx) {
        // Keys that are not part of the record are skipped with their value,
        // and noted: a misspelt key would otherwise go without a word.
        r.note_unknown_key(e);
        // The TOML datetime key is still noted, but it is not counted among the names shown beside
        // a missing field.
        if (e.text != kTomlDateTimeKey) {
          if (unknown_count < unknown.size()) unknown[unknown_count] = &e;
          ++unknown_count;
        }
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      // A repeated known key fails at the repeat instead of overwriting the first value.
      if (seen[*idx]) return std::unexpected(r.error_at(e, fmt::format("duplicate field `{}`", e.text)));
      // The field name is pushed around read_field so errors from inside carry it in their key
      // path; pop comes before the result check so the path is restored even on failure.
      r.push_key(fields[*idx].name);
      auto res = read_field(*idx);
      r.pop();
      if (!res) return res;
      seen[*idx] = true;
    }
    // Checked only after the closing brace has been consumed, so error() places a missing-field
    // message at the end of the record.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(
            r.error(fmt::format("missing field `{}`{}", fields[i].name, beside_unknown_keys(unknown, unknown_count))));
      }
    }
    return {};
  }
  if (first.type == EventType::ArrayBegin) {
    r.next();
    for (std::size_t i = 0; i < N; ++i) {
      const Event& e = r.peek();
      // A short positional array leaves optional trailing fields at their defaults; a required one
      // fails with its index as the length, e.g. a node given as [pk, ip] reads "invalid length 2,
      // expected struct NetworkNode with 4 elements".
      if (e.type == EventType::ArrayEnd) {
        // Values missing at the end take their defaults; a required one cannot.
        if (fields[i].required) return std::unexpected(r.error_at(e, described_length(i)));
        continue;
      }
      r.push_key(fields[i].name);
      auto res = read_field(i);
      r.pop();
      if (!res) return res;
    }
    // Values beyond the declared fields are skipped and counted so the length error reports the
    // full size: five values for NetworkPolicy (two fields) give "invalid length 5".
    std::size_t count = N;
    while (r.peek().type != EventType::ArrayEnd) {
      if (r.peek().type == EventType::SyntaxError) return std::unexpected(r.unexpected("end of array"));
      if (auto s = r.skip_value(); !s) return s;
      ++count;
    }
    r.next();
    if (count > N) return std::unexpected(r.error(described_length(count)));
    return {};
  }
  // Neither a map nor an array: the error names the expected struct and describes what was found.
  return std::unexpected(r.unexpected(fmt::format("struct {}", struct_name)));
}

// On a value that is not a string nothing is consumed and the error names `expected`.
std::expected<std::string, ReadError> read_string(EventReader& r, std::string_view expected) {
  const Event& e = r.peek();
  if (e.type != EventType::String) return std::unexpected(r.unexpected(expected));
  r.next();
  return e.text;
}

// Runs `read` unless the value is null, which reads as none.
template <class T, class Read>
std::expected<std::optional<T>, ReadError> read_optional(EventReader& r, Read&& read) {
  // Only an explicit null reads as none; a field that is absent never reaches this and keeps its
  // default.
  if (r.peek().type == EventType::Null) {
    r.next();
    return std::optional<T>{};
  }
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// Each entry's index is pushed so that errors read like node[2].ip; an empty array gives an empty
// vector.
template <class T, class Read>
std::expected<std::vector<T>, ReadError> read_list(EventReader& r, Read&& read) {
  if (r.peek().type != EventType::ArrayBegin) return std::unexpected(r.unexpected("a sequence"));
  r.next();
  std::vector<T> out;
  for (std::size_t i = 0;; ++i) {
    if (r.peek().type == EventType::ArrayEnd) {
      r.next();
      return out;
    }
    r.push_index(i);
    auto v = read(r);
    r.pop();
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
}

// A string value turned into T by `convert`, whose error text becomes the
// reading error.
template <class Convert>
auto read_converted(EventReader& r, std::string_view expected, Convert&& convert)
    -> std::expected<typename std::invoke_result_t<Convert, std::string_view>::value_type, ReadError> {
  // The error is placed at the string event itself, so its position points at the bad value, and
  // the conversion's own text becomes the description unchanged.
  const Event& e = r.peek();
  if (e.type != EventType::String) return std::unexpected(r.unexpected(expected));
  r.next();
  auto v = convert(std::string_view(e.text));
  if (!v) return std::unexpected(r.error_at(e, std::string(v.error())));
  return std::move(*v);
}

std::expected<Ipv4Addr, ReadError> read_ipv4_addr(EventReader& r) {
  return read_converted(r, "IPv4 address", [](std::string_view s) { return Ipv4Addr::parse(s); });
}

std::expected<Ipv4Net, ReadError> read_ipv4_net(EventReader& r) {
  return read_converted(r, "IPv4 network", [](std::string_view s) { return Ipv4Net::parse(s); });
}

std::expected<p2p::PubKey, ReadError> read_pubkey(EventReader& r) {
  return read_converted(r, "a public key", [](std::string_view s) -> std::expected<p2p::PubKey, std::string> {
    auto k = p2p::PubKey::from_text(s);
    if (!k) return std::unexpected(k.error().message());
    return *k;
  });
}

std::expected<Uuid, ReadError> read_uuid(EventReader& r) {
  return read_converted(r, "a UUID string", [](std::string_view s) -> std::expected<Uuid, std::string> {
    auto u = Uuid::parse(s);
    if (!u) return std::unexpected("UUID parsing failed: " + u.error());
    return *u;
  });
}

// Stores a read value into `slot`, passing a failure on.
template <class T, class U>
std::expected<void, ReadError> assign(T& slot, std::expected<U, ReadError>&& v) {
  // On failure the slot keeps its previous value.
  if (!v) return std::unexpected(std::move(v.error()));
  slot = std::move(*v);
  return {};
}

// Entries are in declaration order: positional arrays follow this order and read_network_config's
// switch uses these indexes, so reordering the table changes both the positional layout and which
// reader runs for which field.
constexpr std::array<FieldDesc, 6> kNetworkConfigFields{{
    {"id", false},
    {"network", true},
    {"name", false},
    {"node", false},
    {"route", false},
    {"policy", false},
}};
constexpr std::array<FieldDesc, 4> kNodeFields{{
    {"pk", true},
    {"ip", true},
    {"hostname", true},
    {"groups", false},
}};
constexpr std::array<FieldDesc, 3> kRouteFields{{
    {"dest", true},
    {"gw", true},
    {"groups", false},
}};
constexpr std::array<FieldDesc, 2> kPolicyFields{{
    {"source_groups", true},
    {"destination_groups", true},
}};
constexpr std::array<FieldDesc, 1> kMultiFields{{
    {"network", true},
}};

// The declaration index of field `name`.
template <std::size_t N>
constexpr std::size_t field_index(const std::array<FieldDesc, N>& fields, std::string_view name) {
  // Gives N when the name is not in the table.
  std::size_t i = 0;
  while (i < N && fields[i].name != name) ++i;
  return i;
}

// Where field `field` of the entry of `list` (node, route) whose `key_field`
// value `is_key` accepts stands in a network document.
template <std::size_t N, class IsKey>
std::optional<SourceRef> locate_entry_field(const EventStream& stream, std::string_view list,
                                            const std::array<FieldDesc, N>& fields, std::string_view key_field,
                                            IsKey&& is_key, std::string_view field) {
  const auto& ev = stream.events;
  // Event 0 is the document's root record; the list field is looked up there by name, or by its
  // index when the root is positional.
  const auto list_at = field_value(ev, 0, list, field_index(kNetworkConfigFields, list));
  if (!list_at || ev[*list_at].type != EventType::ArrayBegin) return std::nullopt;
  // One pass over the entries: a document of many entries costs no more to search.
  std::size_t record = *list_at + 1;
  for (std::size_t k = 0; record < ev.size() && ev[record].type != EventType::ArrayEnd &&
                          ev[record].type != EventType::SyntaxError;
       ++k, record = after_value(ev, record)) {
    // Entries whose key field is absent, not a string or not accepted by is_key are skipped, and
    // the first accepted one is used. The result names the field like "node[3].ip" and has a
    // position only when that field is present and the input form gives positions.
    const auto key = field_value(ev, record, key_field, field_index(fields, key_field));
    if (!key || ev[*key].type != EventType::String || !is_key(std::string_view(ev[*key].text))) continue;
    const auto value = field_value(ev, record, field, field_index(fields, field));
    return SourceRef{fmt::format("{}[{}].{}", list, k, field),
                     value ? position_of(stream, ev[*value]) : std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

// Flattens the field tables into dotted names with their required flag, e.g. "network" required,
// "node.pk" required, "route.groups" optional.
std::vector<DocumentKey> network_document_keys() {
  std::vector<DocumentKey> out;
  auto add = [&out](std::string_view prefix, const auto& fields) {
    for (const auto& f : fields) out.push_back({std::string(prefix) + std::string(f.name), f.required});
  };
  add("", kNetworkConfigFields);
  add("node.", kNodeFields);
  add("route.", kRouteFields);
  add("policy.", kPolicyFields);
  return out;
}

// Skips line-1 newlines to find the line; a line past the last one gives an empty text. A trailing
// CR is dropped. Lines up to 160 bytes come back whole; longer ones are cut to a 160-byte window
// starting 80 bytes before the column, moved forward off UTF-8 continuation bytes at both ends,
// with "..." on each side that was cut. Column 300 in a 500-byte line gives bytes 220 to 380 with
// both marks.
std::string quoted_source_line(std::string_view text, std::size_t line, std::size_t column) {
  constexpr std::size_t kWindow = 160;
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view out = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (out.ends_with('\r')) out.remove_suffix(1);
  if (out.size() <= kWindow) return std::string(out);
  auto is_continuation = [&out](std::size_t i) {
    return i < out.size() && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80;
  };
  std::size_t from = column > kWindow / 2 ? column - kWindow / 2 : 0;
  if (from > out.size()) from = out.size();
  while (is_continuation(from)) ++from;
  std::size_t to = std::min(out.size(), from + kWindow);
  while (is_continuation(to)) ++to;
  return std::string(from > 0 ? "..." : "") + std::string(out.substr(from, to - from)) +
         (to < out.size() ? "..." : "");
}

// --- EventReader ------------------------------------------------------------------

const Event& EventReader::peek() const noexcept { return at_end() ? kEndOfInput : stream_.events[pos_]; }

// Records the index of the event consumed, which error() uses to place messages about a value that
// has already been read.
const Event& EventReader::next() noexcept {
  if (at_end()) return kEndOfInput;
  last_ = pos_;
  return stream_.events[pos_++];
}

void EventReader::push_key(std::string_view key) { path_.emplace_back(key); }

// The bracket is how path_string knows to join this part without a dot.
void EventReader::push_index(std::size_t index) { path_.push_back(fmt::format("[{}]", index)); }

// Does nothing without a collector; otherwise passes the key's line (0 when the form gives none)
// and a callable that builds the dotted path of the key.
void EventReader::note_unknown_key(const Event& key) {
  if (unknown_ == nullptr) return;
  const auto at = position_of(stream_, key);
  unknown_->add(at ? at->line : 0, [&] {
    std::string path = path_string();
    if (!path.empty()) path += '.';
    return path + shown_key(key.text);
  });
}

// Used after a whole list has been read and the reader has moved past it: finds the entry's field
// from the list's first event and pushes [entry] and the field for the time of the error, so the
// path names it. When the field's event cannot be found, the error falls back to the last consumed
// event.
ReadError EventReader::entry_error(std::size_t list, std::size_t entry, std::string_view field, std::size_t index,
                                   std::string description) {
  const auto& ev = stream_.events;
  const auto record = list_entry(ev, list, entry);
  const auto value = record ? field_value(ev, *record, field, index) : std::nullopt;
  push_index(entry);
  push_key(field);
  ReadError err = value ? error_at(ev[*value], std::move(description)) : error(std::move(description));
  pop();
  pop();
  return err;
}

// Parts are joined with dots except index parts: network, [0], node, [2], ip gives
// "network[0].node[2].ip".
std::string EventReader::path_string() const {
  std::string out;
  for (const auto& p : path_) {
    if (!out.empty() && !p.starts_with('[')) out += '.';
    out += p;
  }
  return out;
}

// Only TOML errors get a key path and a quoted source line; JSON text errors get a position
// computed from the offset; errors from a parsed JSON value carry the description alone.
ReadError EventReader::error_at(const Event& e, std::string description) const {
  ReadError err;
  err.description = std::move(description);
  switch (stream_.form) {
    case Form::Toml:
      err.key_path = path_string();
      if (e.line != 0) {
        err.position = ReadError::Position{e.line, e.column};
        err.source_line = quoted_source_line(stream_.text, e.line, e.column);
      }
      break;
    case Form::JsonText:
      if (e.offset != static_cast<std::size_t>(-1)) err.position = position_of_offset(stream_.text, e.offset);
      break;
    case Form::JsonValue:
      break;
  }
  return err;
}

// Prefers the last consumed event; while last_ holds no valid index, the next event is used
// instead.
ReadError EventReader::error(std::string description) const {
  if (last_ < stream_.events.size()) return error_at(stream_.events[last_], std::move(description));
  return error_at(peek(), std::move(description));
}

// A syntax error keeps the parser's own text and drops the key path. At end of input in JSON text,
// the position comes from the last event's offset, since kEndOfInput has no source.
ReadError EventReader::unexpected(std::string_view expected) const {
  const Event& e = peek();
  if (e.type == EventType::SyntaxError) {
    ReadError err = error_at(e, e.text);
    err.key_path.clear();
    if (&e == &kEndOfInput && !stream_.events.empty()) {
      const Event& last = stream_.events.back();
      if (stream_.form == Form::JsonText && last.offset != static_cast<std::size_t>(-1)) {
        err.position = position_of_offset(stream_.text, last.offset);
      }
    }
    return err;
  }
  return error_at(e, fmt::format("invalid type: {}, expected {}", describe(e), expected));
}

// Consumes one whole value, however deeply nested; an end event at depth 0 means no value stands
// here and fails without consuming it.
std::expected<void, ReadError> EventReader::skip_value() {
  std::size_t depth = 0;
  do {
    const Event& e = peek();
    switch (e.type) {
      case EventType::SyntaxError:
        return std::unexpected(unexpected("a value"));
      case EventType::ObjectBegin:
      case EventType::ArrayBegin:
        ++depth;
        break;
      case EventType::ObjectEnd:
      case EventType::ArrayEnd:
        if (depth == 0) return std::unexpected(unexpected("a value"));
        --depth;
        break;
      default:
        break;
    }
    next();
  } while (depth > 0);
  return {};
}

// Succeeds only when every event has been consumed; otherwise reports a syntax error or the first
// extra event.
std::expected<void, ReadError> EventReader::finish() {
  if (at_end()) return {};
  if (peek().type == EventType::SyntaxError) return std::unexpected(unexpected("end of input"));
  return std::unexpected(error_at(peek(), "trailing input after the document"));
}

// --- record readers -------------------------------------------------------------------

std::expected<NetworkConfig, ReadError> read_network_config(EventReader& r) {
  NetworkConfig c;
  // The switch follows kNetworkConfigFields: 0 id, 1 network, 2 name, 3 node, 4 route, and the
  // default is 5, policy. Fields not given keep NetworkConfig's defaults.
  auto res = read_struct(r, "NetworkConfig", kNetworkConfigFields, [&](std::size_t i) -> std::expected<void, ReadError> {
    switch (i) {
      case 0:
        return assign(c.id, read_optional<Uuid>(r, read_uuid));
      case 1:
        return assign(c.network, read_ipv4_net(r));
      case 2:
        return assign(c.name, read_optional<std::string>(r, [](EventReader& rr) { return read_string(rr, "a string"); }));
      case 3:
        return assign(c.node, deserialize_nodes(r));
      case 4:
        return assign(c.route, deserialize_routes(r));
      default:
        return assign(c.policy, deserialize_policies(r));
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return c;
}

std::expected<MultiNetworkConfig, ReadError> read_multi_network_config(EventReader& r) {
  MultiNetworkConfig m;
  // The record has a single field, so the index is not needed.
  auto res = read_struct(r, "MultiNetworkConfig", kMultiFields, [&](std::size_t) -> std::expected<void, ReadError> {
    return assign(m.network, read_list<NetworkConfig>(r, read_network_config));
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return m;
}

std::expected<NetworkNode, ReadError> read_network_node(EventReader& r) {
  NetworkNode n;
  auto res = read_struct(r, "NetworkNode", kNodeFields, [&](std::size_t i) -> std::expected<void, ReadError> {
    switch (i) {
      case 0:
        return assign(n.pk, read_pubkey(r));
      case 1:
        return assign(n.ip, read_ipv4_addr(r));
      case 2:
        return assign(n.hostname, read_string(r, "a string"));
      default:
        return assign(n.groups, deserialize_groups(r));
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return n;
}

std::expected<NetworkRoute, ReadError> read_network_route(EventReader& r) {
  NetworkRoute rt;
  auto res = read_struct(r, "NetworkRoute", kRouteFields, [&](std::size_t i) -> std::expected<void, ReadError> {
    switch (i) {
      case 0:
        return assign(rt.dest, read_ipv4_net(r));
      case 1:
        return assign(rt.gw, read_pubkey(r));
      default:
        return assign(rt.groups, deserialize_groups(r));
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return rt;
}

std::expected<NetworkPolicy, ReadError> read_network_policy(EventReader& r) {
  NetworkPolicy p;
  auto res = read_struct(r, "NetworkPolicy", kPolicyFields, [&](std::size_t i) -> std::expected<void, ReadError> {
    return assign(i == 0 ? p.source_groups : p.destination_groups, deserialize_groups(r));
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return p;
}

// --- field readers --------------------------------------------------------------------
// Each reads its whole list first: a malformed entry anywhere is reported in
// preference to a repeated one.

// A repeat is reported at the entry that repeats, naming its field.

std::expected<NodeMap, ReadError> deserialize_nodes(EventReader& r) {
  // The index of the event where the list begins, taken before read_list consumes it, because
  // entry_error finds the repeating entry from there.
  const std::size_t list_at = r.position();
  auto list = read_list<NetworkNode>(r, read_network_node);
  if (!list) return std::unexpected(std::move(list.error()));
  const auto repeat = [&r, list_at](std::size_t entry, std::string_view field, std::string description) {
    return std::unexpected(r.entry_error(list_at, entry, field, field_index(kNodeFields, field), std::move(description)));
  };
  NodeMap nodes;
  std::unordered_set<Ipv4Addr> ips;
  std::unordered_set<std::string, p2p::util::KeyedHash, std::equal_to<>> hostnames;
  nodes.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto& n = (*list)[i];
    // Checks run in the order pk, ip, hostname, and the first repeat ends reading. Hostnames are
    // compared after unicode_to_lower, so "Web" and "web" collide; the message shows the later one
    // as written.
    if (nodes.contains(n.pk)) return repeat(i, "pk", "duplicate public key: " + n.pk.to_string());
    if (!ips.insert(n.ip).second) return repeat(i, "ip", "duplicate IP address: " + n.ip.to_string());
    if (!hostnames.insert(unicode_to_lower(n.hostname)).second) {
      return repeat(i, "hostname", "duplicate hostname: " + n.hostname);
    }
    // The key is copied first because the node is moved into the map in the same call.
    p2p::PubKey pk = n.pk;
    nodes.emplace(pk, std::move(n));
  }
  return nodes;
}

std::expected<RouteMap, ReadError> deserialize_routes(EventReader& r) {
  const std::size_t list_at = r.position();
  auto list = read_list<NetworkRoute>(r, read_network_route);
  if (!list) return std::unexpected(std::move(list.error()));
  RouteMap routes;
  routes.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    Ipv4Net dest = (*list)[i].dest;
    // emplace keeps the first route for a destination and fails on a later one, which is reported
    // at that entry's dest field.
    if (!routes.emplace(dest, std::move((*list)[i])).second) {
      return std::unexpected(r.entry_error(list_at, i, "dest", field_index(kRouteFields, "dest"),
                                           "duplicate route destination: " + dest.to_string()));
    }
  }
  return routes;
}

std::expected<PolicySet, ReadError> deserialize_policies(EventReader& r) {
  auto list = read_list<NetworkPolicy>(r, read_network_policy);
  if (!list) return std::unexpected(std::move(list.error()));
  // An equal policy listed again is dropped; the first one stays.
  PolicySet policies;
  for (auto& p : *list) policies.insert(std::move(p));
  return policies;
}

std::expected<GroupSet, ReadError> deserialize_groups(EventReader& r) {
  auto list = read_list<std::string>(r, [](EventReader& rr) { return read_string(rr, "a string"); });
  if (!list) return std::unexpected(std::move(list.error()));
  GroupSet groups;
  // Repeated group names collapse into one without an error; names are compared exactly.
  for (auto& g : *list) groups.insert(std::move(g));
  return groups;
}

// --- entries named in messages after reading ----------------------------------------

std::optional<SourceRef> locate_node_field(const EventStream& stream, const p2p::PubKey& pk, std::string_view field) {
  // Entries are matched by the parsed key and not by its text; entries whose pk text does not
  // parse are skipped.
  return locate_entry_field(
      stream, "node", kNodeFields, "pk",
      [&pk](std::string_view text) {
        auto k = p2p::PubKey::from_text(text);
        return k && *k == pk;
      },
      field);
}

std::optional<SourceRef> locate_route_field(const EventStream& stream, const Ipv4Net& dest, std::string_view field) {
  // Destinations are matched after parsing; text that does not parse never matches.
  return locate_entry_field(
      stream, "route", kRouteFields, "dest",
      [&dest](std::string_view text) {
        auto d = Ipv4Net::parse(text);
        return d && *d == dest;
      },
      field);
}

}  // namespace velarix::network::detail
