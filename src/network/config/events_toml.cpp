// TOML documents as event streams.

#include <cctype>
#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "network/config/reader.h"
#include "network/config/toml_guard.h"

namespace velarix::network::detail {
namespace {

constexpr std::string_view kDateTimeKey = kTomlDateTimeKey;

template <class T>
std::string to_text(const T& v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The events of a tree, in key order. The tree goes as its events come: a
// table's value leaves it as soon as its events are out, and a table or array
// is emptied when its own are, so that the events take up the memory the
// tree frees (EventList).
class TomlWalker {
 public:
  explicit TomlWalker(EventList& out) : out_(out) {}

  void walk(toml::table& root) {
    visit(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.children.size()) {
        push(f.is_table ? EventType::ObjectEnd : EventType::ArrayEnd, *f.node);
        if (f.is_table) {
          f.node->as_table()->clear();
        } else {
          f.node->as_array()->clear();
        }
        stack_.pop_back();
        continue;
      }
      auto [key, child] = f.children[f.next++];
      toml::node* const parent = f.node;
      const bool in_table = f.is_table;
      if (in_table) push(EventType::Key, *child).text = std::string(key);
      // A table's value that is neither a table nor an array is done at once.
      if (visit(*child) && in_table) parent->as_table()->erase(key);  // `f` and `key` are not used after this
    }
  }

 private:
  struct Frame {
    toml::node* node;
    bool is_table;
    std::vector<std::pair<std::string_view, toml::node*>> children;
    std::size_t next = 0;
  };

  Event& push(EventType type, const toml::node& at) {
    Event& e = out_.emplace_back();
    e.type = type;
    const auto& begin = at.source().begin;
    e.line = begin.line;
    e.column = begin.column;
    return e;
  }

  // The events of `n`, or the first of them and its frame; whether its events are all out.
  bool visit(toml::node& n) {
    switch (n.type()) {
      case toml::node_type::table: {
        push(EventType::ObjectBegin, n);
        Frame f{&n, true, {}, 0};
        for (auto&& [k, v] : *n.as_table()) f.children.emplace_back(k.str(), &v);
        // Keys are handed over in ascending byte order.
        std::sort(f.children.begin(), f.children.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        stack_.push_back(std::move(f));
        return false;
      }
      case toml::node_type::array: {
        push(EventType::ArrayBegin, n);
        Frame f{&n, false, {}, 0};
        for (auto& v : *n.as_array()) f.children.emplace_back(std::string_view{}, &v);
        stack_.push_back(std::move(f));
        return false;
      }
      case toml::node_type::string:
        push(EventType::String, n).text = n.as_string()->get();
        break;
      case toml::node_type::integer:
        push(EventType::Integer, n).integer = n.as_integer()->get();
        break;
      case toml::node_type::floating_point:
        push(EventType::Float, n).floating = n.as_floating_point()->get();
        break;
      case toml::node_type::boolean:
        push(EventType::Bool, n).boolean = n.as_boolean()->get();
        break;
      case toml::node_type::date:
        date_time(n, to_text(n.as_date()->get()));
        break;
      case toml::node_type::time:
        date_time(n, to_text(n.as_time()->get()));
        break;
      case toml::node_type::date_time:
        date_time(n, to_text(n.as_date_time()->get()));
        break;
      case toml::node_type::none:
        push(EventType::Null, n);
        break;
    }
    return true;
  }

  void date_time(const toml::node& n, std::string text) {
    push(EventType::ObjectBegin, n);
    push(EventType::Key, n).text = std::string(kDateTimeKey);
    push(EventType::String, n).text = std::move(text);
    push(EventType::ObjectEnd, n);
  }

  EventList& out_;
  std::vector<Frame> stack_;
};

// For a line "KEY = 198.19.7.3" (or "KEY = 198.19.7.0/24"), whose value the TOML
// library takes for a malformed number: how the value is written, quoted.
std::optional<std::string> unquoted_address(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  std::size_t i = eq + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const std::size_t start = i;
  std::size_t dots = 0;
  while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == '.' || line[i] == '/')) {
    if (line[i] == '.') ++dots;
    ++i;
  }
  const std::string_view value = line.substr(start, i - start);
  if (key.empty() || dots != 3 || !std::isdigit(static_cast<unsigned char>(value.front()))) return std::nullopt;
  if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#' && line[i] != '\r') return std::nullopt;
  return std::string(key) + " = \"" + std::string(value) + "\"";
}

ReadError syntax_error(std::string_view text, std::string_view description, const toml::source_region& where) {
  ReadError err;
  err.description = std::string(description);
  if (where.begin.line != 0) {
    err.position = ReadError::Position{where.begin.line, where.begin.column};
    err.source_line = quoted_source_line(text, where.begin.line, where.begin.column);
    if (auto quoted = unquoted_address(err.source_line)) {
      err.description += " (an address is a string, written in quotes: " + *quoted + ")";
    }
  }
  return err;
}

}  // namespace

std::expected<EventStream, ReadError> toml_events(std::string_view text) {
  EventStream s;
  s.form = Form::Toml;
  s.text = text;
  if (auto fault = toml_guard::check(text)) {
    toml::source_region where;
    where.begin.line = static_cast<toml::source_index>(fault->line);
    where.begin.column = static_cast<toml::source_index>(fault->column);
    return std::unexpected(syntax_error(text, fault->message, where));
  }
#if TOML_EXCEPTIONS
  try {
    toml::table root = toml::parse(text);
    TomlWalker(s.events).walk(root);
  } catch (const toml::parse_error& e) {
    return std::unexpected(syntax_error(text, e.description(), e.source()));
  } catch (const std::exception& e) {
    ReadError err;
    err.description = e.what();
    return std::unexpected(std::move(err));
  }
#else
  toml::parse_result result = toml::parse(text);
  if (!result) return std::unexpected(syntax_error(text, result.error().description(), result.error().source()));
  TomlWalker(s.events).walk(result.table());
#endif
  return s;
}

}  // namespace velarix::network::detail
