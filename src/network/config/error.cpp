/*
 * Turns configuration errors into text: `ReadError::message` and `SourceRef::text` build the
 * location clauses, and `ConfigError::message` puts a sentence per variant in front of its
 * `SourceRef` clause. `ConfigError::debug` gives the variant name and payload instead. Strings in
 * debug output go through fmt's `{:?}`, so they come out quoted and escaped.
 */
#include "network/config/error.h"

#include <fmt/format.h>

#include "util/text.h"

namespace velarix::network {
namespace {

using velarix::util::Overloaded;

}  // namespace

std::string ReadError::message() const {
  std::string out = description;
  if (!key_path.empty()) out += fmt::format(" for key `{}`", key_path);
  if (position) out += fmt::format(" at line {} column {}", position->line, position->column);
  // The quoted line needs a position because its line number is printed right-aligned in five
  // columns.
  if (!source_line.empty() && position) out += fmt::format("\n{:>5} | {}", position->line, source_line);
  return out;
}

// The key clause is always written, because a `SourceRef` exists only for an entry that has a
// path; the position clause is added only when known.
std::string SourceRef::text() const {
  std::string out = fmt::format(" for key `{}`", key_path);
  if (position) out += fmt::format(" at line {} column {}", position->line, position->column);
  return out;
}

// Each variant's sentence comes first; the location follows only when `at()` has set one.
std::string ConfigError::message() const {
  std::string out = std::visit(
      Overloaded{
          [](const IpNotInNetwork& e) {
            return fmt::format("IP address {} is not in network {}", e.ip, e.network);
          },
          [](const GatewayNotFound& e) { return fmt::format("gateway {} not found in nodes", e.gw.to_string()); },
          [](const TomlError& e) { return "TOML deserialization error: " + e.error.message(); },
          [](const RouteDuplicate&) { return std::string("duplicate route"); },
          [](const IpReserved& e) { return fmt::format("IP address {} is reserved", e.ip); },
          [](const HostnameInvalid& e) { return "invalid hostname: " + e.hostname; },
          [](const NetworkAddressInvalid& e) {
            return fmt::format("invalid network address: {} is a host address", e.dest);
          },
      },
      value_);
  if (where_) out += where_->text();
  return out;
}

std::string ConfigError::debug() const {
  return std::visit(
      Overloaded{
          [](const IpNotInNetwork& e) { return fmt::format("IpNotInNetwork({}, {})", e.ip, e.network); },
          [](const GatewayNotFound& e) { return fmt::format("GatewayNotFound({})", e.gw.debug()); },
          [](const TomlError& e) { return fmt::format("TomlError({:?})", e.error.message()); },
          [](const RouteDuplicate&) { return std::string("RouteDuplicate"); },
          [](const IpReserved& e) { return fmt::format("IpReserved({})", e.ip); },
          [](const HostnameInvalid& e) { return fmt::format("HostnameInvalid({:?})", e.hostname); },
          [](const NetworkAddressInvalid& e) { return fmt::format("NetworkAddressInvalid({})", e.dest); },
      },
      value_);
}

}  // namespace velarix::network
