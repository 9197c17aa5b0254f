/*
 * Reads single- and multi-network configurations from TOML, JSON text or an already parsed JSON
 * value. Each input first becomes an event stream, and the same record reader then reads it.
 * `DocumentNotes` (version and unknown keys) is written only when the whole read succeeds.
 * `try_from` reads TOML and then validates, turning both kinds of failure into `ConfigError` and
 * locating validation errors through the same stream. `groups_no_node_carries` reports group names
 * in policies and routes that no node carries, and the `NetworkPolicy` hash makes equal group sets
 * hash alike whatever their order.
 */
#include "network/config/network_config.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/config/reader.h"
#include "network/config/unicode_lower.h"
#include "text/safe_text.h"

namespace velarix::network {
namespace {

// Reads the whole stream; with `notes`, a stream that reads well leaves the
// keys no record knows there, and `version` as its version.
template <class T, class Read>
std::expected<T, ReadError> read_stream(const detail::EventStream& stream, Read&& read, DocumentNotes* notes,
                                        std::uint64_t version) {
  // Unknown keys are gathered only when notes are wanted. A failure from `finish()` fails the read
  // as well, and `*notes` is assigned last, so a failed read leaves it as it was.
  detail::EventReader r(stream);
  UnknownKeyList unknown;
  if (notes != nullptr) r.collect_unknown_keys(&unknown);
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  if (notes != nullptr) *notes = DocumentNotes{version, std::move(unknown)};
  return std::move(*v);
}

// Reads text; its version is the hash of its bytes, taken only when asked for.
template <class T, class Read>
std::expected<T, ReadError> read_text(const detail::EventStream& stream, std::string_view text, Read&& read,
                                      DocumentNotes* notes) {
  // Without notes the version is 0 and the text is never hashed.
  return read_stream<T>(stream, read, notes, notes != nullptr ? document_version(text) : 0);
}

template <class T, class Read>
std::expected<T, ReadError> read_toml(std::string_view text, Read&& read, DocumentNotes* notes) {
  // A TOML syntax error returns here, before any record is read.
  auto stream = detail::toml_events(text);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return read_text<T>(*stream, text, read, notes);
}

// A host label: 1 to 63 bytes of a-z, 0-9 and hyphen, lower-cased first, and
// neither starting nor ending with a hyphen.
bool valid_hostname(std::string_view hostname) {
  // Lower-casing comes first, so "Web-01" passes as "web-01"; the 63-byte limit is counted on the
  // lowered bytes, and "-a" or "a-" fails.
  std::string lower = unicode_to_lower(hostname);
  if (lower.empty() || lower.size() > 63) return false;
  if (lower.front() == '-' || lower.back() == '-') return false;
  return std::all_of(lower.begin(), lower.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Validation of a document read from `stream`; an error names the entry it is about.
std::expected<void, ConfigError> validate(const NetworkConfig& c, const detail::EventStream& stream) {
  // Each fault carries a `SourceRef` found in the stream for that node's field, so its message
  // names the key and position.
  const auto node_fault = [&stream](ConfigError e, const p2p::PubKey& pk, std::string_view field) {
    return std::unexpected(std::move(e.at(detail::locate_node_field(stream, pk, field))));
  };
  const auto route_fault = [&stream](ConfigError e, const Ipv4Net& dest, std::string_view field) {
    return std::unexpected(std::move(e.at(detail::locate_route_field(stream, dest, field))));
  };
  // The embedded DNS responder answers at the broadcast address minus one.
  const Ipv4Addr reserved(c.network.broadcast().to_uint() - 1u);
  // Checks run in this order for each node, and the first fault found ends validation; routes are
  // checked only if every node passes.
  for (const auto& [pk, node] : c.node) {
    if (!c.network.contains(node.ip)) return node_fault(ConfigError::IpNotInNetwork{node.ip, c.network}, pk, "ip");
    if (node.ip == reserved) return node_fault(ConfigError::IpReserved{node.ip}, pk, "ip");
    if (!valid_hostname(node.hostname)) return node_fault(ConfigError::HostnameInvalid{node.hostname}, pk, "hostname");
  }
  for (const auto& [dest, route] : c.route) {
    if (dest.addr() != dest.network()) return route_fault(ConfigError::NetworkAddressInvalid{dest}, dest, "dest");
    // A gateway must be the key of a node of this document.
    if (!c.node.contains(route.gw)) return route_fault(ConfigError::GatewayNotFound{route.gw}, dest, "gw");
  }
  return {};
}

}  // namespace

std::expected<NetworkConfig, ConfigError> NetworkConfig::try_from(std::string_view toml_text, DocumentNotes* notes) {
  auto stream = detail::toml_events(toml_text);
  // Syntax errors and record errors are both wrapped as `TomlError`, so callers see a single error
  // type.
  if (!stream) return std::unexpected(ConfigError::TomlError{std::move(stream.error())});
  // A local copy, so a document that reads well but fails validation leaves the caller's notes
  // unchanged.
  DocumentNotes read_notes;
  auto config = read_text<NetworkConfig>(*stream, toml_text, detail::read_network_config,
                                         notes != nullptr ? &read_notes : nullptr);
  if (!config) return std::unexpected(ConfigError::TomlError{std::move(config.error())});
  if (auto ok = validate(*config, *stream); !ok) return std::unexpected(std::move(ok.error()));
  if (notes != nullptr) *notes = std::move(read_notes);
  return std::move(*config);
}

std::expected<NetworkConfig, ReadError> NetworkConfig::from_toml(std::string_view text, DocumentNotes* notes) {
  return read_toml<NetworkConfig>(text, detail::read_network_config, notes);
}

std::expected<NetworkConfig, ReadError> NetworkConfig::from_json(std::string_view text, DocumentNotes* notes) {
  return read_text<NetworkConfig>(detail::json_text_events(text), text, detail::read_network_config, notes);
}

std::expected<NetworkConfig, ReadError> NetworkConfig::from_json_value(const nlohmann::json& value,
                                                                       DocumentNotes* notes) {
  // A parsed value has no text to hash, so its version is 0.
  return read_stream<NetworkConfig>(detail::json_value_events(value), detail::read_network_config, notes, 0);
}

std::expected<MultiNetworkConfig, ReadError> MultiNetworkConfig::from_toml(std::string_view text,
                                                                           DocumentNotes* notes) {
  return read_toml<MultiNetworkConfig>(text, detail::read_multi_network_config, notes);
}

std::expected<MultiNetworkConfig, ReadError> MultiNetworkConfig::from_json(std::string_view text,
                                                                           DocumentNotes* notes) {
  return read_text<MultiNetworkConfig>(detail::json_text_events(text), text, detail::read_multi_network_config,
                                       notes);
}

std::expected<MultiNetworkConfig, ReadError> MultiNetworkConfig::from_json_value(const nlohmann::json& value,
                                                                                 DocumentNotes* notes) {
  return read_stream<MultiNetworkConfig>(detail::json_value_events(value), detail::read_multi_network_config, notes,
                                         0);
}

namespace {

// `set` as a sorted, quoted list: ["a", "b"].
std::string quoted_list(const GroupSet& set) {
  std::vector<std::string_view> names(set.begin(), set.end());
  std::sort(names.begin(), names.end());
  std::string out = "[";
  // The separator is added once something follows "[", so {"b","a"} becomes ["a", "b"].
  for (const auto name : names) out += (out.size() > 1 ? ", " : "") + text::escaped(name, true);
  return out + "]";
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Same length, and each pair of bytes equal under `std::tolower`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> NetworkConfig::groups_no_node_carries(std::size_t max, std::size_t* more) const {
  // The union of every node's groups, against which each named group is checked.
  GroupSet carried;
  for (const auto& [pk, node] : node) carried.insert(node.groups.begin(), node.groups.end());
  std::vector<std::string> found;
  // The names of `set` no node carries ("ALL" stands for every node in a policy), as one text.
  const auto check = [&](const std::string& entry, std::string_view field, const GroupSet& set, bool policy) {
    std::vector<std::string_view> missing;
    for (const auto& name : set) {
      // "ALL" is exempt only in policies; a route naming "ALL" is still reported.
      if (!carried.contains(name) && !(policy && name == "ALL")) missing.push_back(name);
    }
    if (missing.empty()) return;
    std::sort(missing.begin(), missing.end());
    std::string text = entry + ": " + std::string(field) + " names ";
    std::string cased;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      text += (i == 0 ? "" : ", ") + text::escaped(missing[i], true);
      // Collects carried names that differ from a missing one only by case, to give a hint: a
      // policy naming "Web" where nodes carry "web" gets "(group names are case-sensitive; nodes
      // carry "web")".
      for (const auto& c : carried) {
        if (equal_ignoring_case(c, missing[i])) cased += (cased.empty() ? "" : ", ") + text::escaped(c, true);
      }
    }
    text += ", which no node carries";
    if (!cased.empty()) text += " (group names are case-sensitive; nodes carry " + cased + ")";
    found.push_back(std::move(text));
  };
  for (const auto& p : policy) {
    const std::string entry =
        "policy " + quoted_list(p.source_groups) + " to " + quoted_list(p.destination_groups);
    check(entry, "source_groups", p.source_groups, true);
    check(entry, "destination_groups", p.destination_groups, true);
  }
  for (const auto& [dest, r] : route) check("route to " + dest.to_string(), "groups", r.groups, false);
  // Sorting makes the output stable. With 5 texts and max 3, `*more` becomes 2 and the first 3 are
  // kept.
  std::sort(found.begin(), found.end());
  if (more != nullptr) *more = found.size() > max ? found.size() - max : 0;
  if (found.size() > max) found.resize(max);
  return found;
}

}  // namespace velarix::network

// Keyed, over both sides' names in ascending byte order, each followed by
// 0xFF, so that the order in which names were listed makes no difference.
std::size_t std::hash<velarix::network::NetworkPolicy>::operator()(
    const velarix::network::NetworkPolicy& p) const noexcept {
  std::string text;
  auto feed = [&text](const velarix::network::GroupSet& set) {
    // Sorting pointers by their text avoids copying each name.
    std::vector<const std::string*> names;
    names.reserve(set.size());
    for (const auto& n : set) names.push_back(&n);
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* n : names) {
      text += *n;
      // The separator keeps {"ab"} ("ab\xFF") apart from {"a","b"} ("a\xFFb\xFF").
      text += '\xFF';
    }
  };
  // Source groups are fed before destination groups, so both sides go into one text in a fixed
  // order.
  feed(p.source_groups);
  feed(p.destination_groups);
  return static_cast<std::size_t>(velarix::p2p::util::keyed_hash(text.data(), text.size()));
}
