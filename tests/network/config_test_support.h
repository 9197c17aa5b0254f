#pragma once
// Helpers shared by the network configuration tests.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "identity/identity.h"

namespace velarix::network::testing {

// A distinct, valid public key text per number.
inline std::string key_text(int n) { return fmt::format("{:064x}", 0x1000 + n); }

inline p2p::PubKey key(int n) { return *p2p::PubKey::from_text(key_text(n)); }

// `count` member entries as the largest real documents hold them, about 200
// bytes each: a key, an address in 10.64.0.0/16 from `first` on, a host name
// of 24 characters and four groups; each under `header` ("[[node]]", or
// "[[network.node]]" in the controller's answer).
inline std::string member_entries(int first, int count, std::string_view header = "[[node]]") {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += fmt::format(
        "\n{}\npk = \"{}\"\nip = \"10.64.{}.{}\"\nhostname = \"member-{:05d}-workstation\"\n"
        "groups = [\"team-{:02d}\", \"site-{:02d}\", \"role-{:02d}\", \"dept-{:02d}\"]\n",
        header, key_text(i), (i + 1) / 256, (i + 1) % 256, i, i % 16, i % 5, i % 3, i % 7);
  }
  return out;
}

// The largest real network document: as many members as a node keeps peers
// (8,192), routes behind the first `routes` of them and `policies` policies.
inline std::string largest_document(int members = 8192, int routes = 64, int policies = 16) {
  std::string doc = "id = \"5f0e3b0c-3f6e-4b3a-9d4e-1c2b3a4d5e6f\"\nnetwork = \"10.64.0.0/16\"\nname = \"largest\"\n";
  doc += member_entries(0, members);
  for (int r = 0; r < routes; ++r) {
    doc += fmt::format("\n[[route]]\ndest = \"10.{}.{}.0/24\"\ngw = \"{}\"\ngroups = [\"team-{:02d}\"]\n", 100 + r / 256,
                       r % 256, key_text(r), r % 16);
  }
  for (int p = 0; p < policies; ++p) {
    doc += fmt::format("\n[[policy]]\nsource_groups = [\"team-{:02d}\"]\ndestination_groups = [\"site-{:02d}\", "
                       "\"ALL\"]\n",
                       p, p % 5);
  }
  return doc;
}

}  // namespace velarix::network::testing
