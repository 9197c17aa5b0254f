// Repeated nodes, addresses, hostnames and route destinations are refused
// while a document is read; repeated groups and policies merge.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "network/config/network_config.h"
#include "config_test_support.h"

namespace velarix::network {
namespace {

using testing::key;
using testing::key_text;

// One member entry as these tests write it: `k` picks the public key through key_text, so two
// entries with the same `k` share a key, while `ip` and `hostname` go into the document exactly as
// given.
struct Node {
  int k;
  std::string ip;
  std::string hostname;
};

// Emits one [[node]] table per entry in list order after a fixed network line, so the first entry
// of `nodes` is also the first entry read.
std::string toml_doc(const std::vector<Node>& nodes) {
  std::string doc = "network = \"10.0.0.0/24\"\n";
  for (const auto& n : nodes) {
    doc += fmt::format("[[node]]\npk = \"{}\"\nip = \"{}\"\nhostname = \"{}\"\n", key_text(n.k), n.ip, n.hostname);
  }
  return doc;
}

std::string json_doc(const std::vector<Node>& nodes) {
  // The "node" array starts out empty, so an empty `nodes` still yields "node": [] rather than
  // leaving the key out.
  nlohmann::json doc{{"network", "10.0.0.0/24"}, {"node", nlohmann::json::array()}};
  for (const auto& n : nodes) doc["node"].push_back({{"pk", key_text(n.k)}, {"ip", n.ip}, {"hostname", n.hostname}});
  return doc.dump();
}

// The result of reading `nodes` in every input form: "" when the list reads,
// else the error's description, which must be the same in all forms.
std::string read_nodes(const std::vector<Node>& nodes) {
  // Outcomes are collected in the order TOML text, JSON text, parsed JSON value; the first is the
  // reference the other two are compared with.
  std::vector<std::string> outcomes;
  // `r.error()` is only read when `r` holds no value, so a successful read is recorded as an empty
  // string.
  auto note = [&outcomes](const std::expected<NetworkConfig, ReadError>& r) {
    outcomes.push_back(r ? std::string() : r.error().description);
  };
  note(NetworkConfig::from_toml(toml_doc(nodes)));
  note(NetworkConfig::from_json(json_doc(nodes)));
  // The JSON text is parsed here, so from_json_value gets a ready value and the reader's own text
  // parsing is skipped.
  note(NetworkConfig::from_json_value(nlohmann::json::parse(json_doc(nodes))));
  // EXPECT rather than ASSERT: a mismatch between forms is reported, but the TOML outcome is still
  // returned and checked against the case.
  for (const auto& o : outcomes) EXPECT_EQ(o, outcomes[0]);
  return outcomes[0];
}

// The error names the later entry's value as written: "Web then web" reports "web". "Address
// repeat before key repeat" shows that the earliest repeating entry wins, not the field kind. When
// one entry repeats both key and address, the key is reported. U+212A lower-cases to "k", so it
// clashes with "key". A trailing space is not trimmed, and case folding also covers accented
// letters.
TEST(NodeUniquenessTest, FirstRepeatInInputOrderIsReported) {
  const std::string kelvin = "\u212Aey";  // KELVIN SIGN, then "ey"
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::string error;
  } cases[] = {
      {"distinct", {{1, "10.0.0.1", "a"}, {2, "10.0.0.2", "b"}}, ""},
      {"same key", {{1, "10.0.0.1", "a"}, {1, "10.0.0.2", "b"}}, "duplicate public key: " + key_text(1)},
      {"same address only", {{1, "10.0.0.1", "a"}, {2, "10.0.0.1", "b"}}, "duplicate IP address: 10.0.0.1"},
      {"Web then web", {{1, "10.0.0.1", "Web"}, {2, "10.0.0.2", "web"}}, "duplicate hostname: web"},
      {"web then Web", {{1, "10.0.0.1", "web"}, {2, "10.0.0.2", "Web"}}, "duplicate hostname: Web"},
      {"key and address", {{1, "10.0.0.1", "a"}, {1, "10.0.0.1", "b"}}, "duplicate public key: " + key_text(1)},
      {"address and hostname", {{1, "10.0.0.1", "a"}, {2, "10.0.0.1", "A"}}, "duplicate IP address: 10.0.0.1"},
      {"address repeat before key repeat",
       {{1, "10.0.0.1", "a"}, {2, "10.0.0.1", "b"}, {1, "10.0.0.3", "c"}},
       "duplicate IP address: 10.0.0.1"},
      {"kelvin sign lower-cases to k", {{1, "10.0.0.1", "key"}, {2, "10.0.0.2", kelvin}},
       "duplicate hostname: " + kelvin},
      {"trailing space differs", {{1, "10.0.0.1", "web"}, {2, "10.0.0.2", "web "}}, ""},
      {"accented letters compare without case", {{1, "10.0.0.1", "\u00C9t\u00E9"}, {2, "10.0.0.2", "\u00E9T\u00C9"}},
       "duplicate hostname: \u00E9T\u00C9"},
  };
  // The case name is streamed after the comparison so that a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(read_nodes(c.nodes), c.error) << c.what;
}

// The expected outcome is that a missing field is reported wherever it stands, even when an
// earlier entry already repeats a key.
TEST(NodeUniquenessTest, MalformedEntryAnywhereWinsOverARepeat) {
  // The repeat comes first and the entry without `ip` last, and the other way round.
  const std::string repeat = fmt::format(
      "[[node]]\npk = \"{0}\"\nip = \"10.0.0.1\"\nhostname = \"a\"\n"
      "[[node]]\npk = \"{0}\"\nip = \"10.0.0.2\"\nhostname = \"b\"\n",
      key_text(1));
  const std::string no_ip = fmt::format("[[node]]\npk = \"{}\"\nhostname = \"c\"\n", key_text(3));
  const std::string toml_after = "network = \"10.0.0.0/24\"\n" + repeat + no_ip;
  const std::string toml_before = "network = \"10.0.0.0/24\"\n" + no_ip + repeat;
  // Both orders must give the same error, so the repeat's position cannot decide it.
  for (const auto& doc : {toml_after, toml_before}) {
    auto r = NetworkConfig::from_toml(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().description, "missing field `ip`") << doc;
  }
  // The JSON check does the same for routes: two equal destinations, then an entry without `dest`;
  // the doubled braces are fmt escapes for literal braces.
  auto json = NetworkConfig::from_json(fmt::format(
      R"({{"network": "10.0.0.0/24", "route": [{{"dest": "10.1.0.0/16", "gw": "{0}"}},
          {{"dest": "10.1.0.0/16", "gw": "{0}"}}, {{"gw": "{0}"}}]}})",
      key_text(1)));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().description, "missing field `dest`");
}

TEST(NodeUniquenessTest, EmptyOrMissingListsGiveEmptyCollections) {
  // An explicit empty array and an absent key must both read as empty collections.
  for (const char* doc : {"network = \"10.0.0.0/24\"\nnode = []\nroute = []\npolicy = []", "network = \"10.0.0.0/24\""}) {
    auto r = NetworkConfig::from_toml(doc);
    ASSERT_TRUE(r) << doc;
    EXPECT_TRUE(r->node.empty() && r->route.empty() && r->policy.empty());
  }
  auto j = NetworkConfig::from_json(R"({"network": "10.0.0.0/24", "route": []})");
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->route.empty());
}

TEST(RouteUniquenessTest, DestinationsCompareAddressAndPrefixAsWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> dests;
    std::string error;
  } cases[] = {
      {"same address, other prefix", {"10.1.0.0/16", "10.1.0.0/24"}, ""},
      {"same destination", {"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16"}, "duplicate route destination: 10.1.0.0/16"},
      {"host bits make a different destination", {"10.1.0.1/16", "10.1.0.0/16"}, ""},
      {"same destination with host bits", {"10.1.0.1/16", "10.1.0.1/16"}, "duplicate route destination: 10.1.0.1/16"},
  };
  for (const auto& c : cases) {
    std::string toml = "network = \"10.0.0.0/24\"\n";
    nlohmann::json json{{"network", "10.0.0.0/24"}, {"route", nlohmann::json::array()}};
    for (const auto& d : c.dests) {
      toml += fmt::format("[[route]]\ndest = \"{}\"\ngw = \"{}\"\n", d, key_text(1));
      json["route"].push_back({{"dest", d}, {"gw", key_text(1)}});
    }
    // All three forms are built from the same destination list, so each case checks every reader.
    std::expected<NetworkConfig, ReadError> results[] = {
        NetworkConfig::from_toml(toml), NetworkConfig::from_json(json.dump()), NetworkConfig::from_json_value(json)};
    for (const auto& r : results) {
      if (c.error.empty()) {
        // The streamed `r.error()` is only evaluated when the assertion fails, that is, when `r`
        // holds an error.
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(r->route.size(), c.dests.size()) << c.what;
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().description, c.error) << c.what;
      }
    }
  }
}

// Repeats that must merge: node groups b,a,a and a,b; route groups g,G,g; five policies, of which
// two are equal once their sets are merged, one is the swap of those, and the last two are both
// empty.
std::string with_policy_doc() {
  return fmt::format(R"(network = "10.0.0.0/24"
[[node]]
pk = "{0}"
ip = "10.0.0.1"
hostname = "a"
groups = ["b", "a", "a"]
[[node]]
pk = "{1}"
ip = "10.0.0.2"
hostname = "b"
groups = ["a", "b"]
[[route]]
dest = "10.1.0.0/16"
gw = "{0}"
groups = ["g", "G", "g"]
[[policy]]
source_groups = ["a", "b"]
destination_groups = ["c"]
[[policy]]
source_groups = ["b", "a", "b"]
destination_groups = ["c", "c"]
[[policy]]
source_groups = ["c"]
destination_groups = ["b", "a"]
[[policy]]
source_groups = []
destination_groups = []
[[policy]]
source_groups = []
destination_groups = []
)",
                     key_text(1), key_text(2));
}

TEST(GroupAndPolicyMergingTest, RepeatsMergeWithoutError) {
  auto r = NetworkConfig::from_toml(with_policy_doc());
  ASSERT_TRUE(r) << r.error().message();
  // Nodes are keyed by public key, and `at` throws if the key is missing.
  const NetworkNode& n1 = r->node.at(key(1));
  const NetworkNode& n2 = r->node.at(key(2));
  EXPECT_EQ(n1.groups, n2.groups);  // b, a, a and a, b
  EXPECT_EQ(n1.groups, (GroupSet{"a", "b"}));
  // The document has a single route, so begin() reaches it.
  EXPECT_EQ(r->route.begin()->second.groups, (GroupSet{"G", "g"}));  // case makes two names
  // {a,b}->{c} twice, listed differently; the swapped one stays; the
  // empty one listed twice stands once.
  EXPECT_EQ(r->policy.size(), 3u);
  // NetworkPolicy is built with its source groups first and its destination groups second.
  EXPECT_TRUE(r->policy.contains(NetworkPolicy{{"a", "b"}, {"c"}}));
  EXPECT_TRUE(r->policy.contains(NetworkPolicy{{"c"}, {"a", "b"}}));
  EXPECT_TRUE(r->policy.contains(NetworkPolicy{}));
}

}  // namespace
}  // namespace velarix::network

namespace velarix::network {
namespace {

// A repeat error carries a zero-based entry index in key_path and a one-based line and column. In
// TOML, that column is the opening quote of the repeating value: `hostname = ` is 11 characters,
// so column 12 is the quote.
TEST(NodeUniquenessTest, RepeatErrorsPointAtTheRepeatingEntry) {
  // The first [[node]] starts at line 3, the second at line 7.
  const auto nodes = [](const char* second_ip, const char* second_hostname, int second_key) {
    // Lines: 1 network, 2 blank, 3–6 the first node, 7 the second [[node]], 8 pk, 9 ip, 10
    // hostname.
    return fmt::format(
        "network = \"10.0.0.0/24\"\n\n[[node]]\npk = \"{}\"\nip = \"10.0.0.1\"\nhostname = \"web\"\n"
        "[[node]]\npk = \"{}\"\nip = \"{}\"\nhostname = \"{}\"\n",
        key_text(1), key_text(second_key), second_ip, second_hostname);
  };
  struct Case {
    std::string toml;
    std::string description;
    std::string key_path;
    ReadError::Position position;
  } cases[] = {
      {nodes("10.0.0.2", "Web", 2), "duplicate hostname: Web", "node[1].hostname", {10, 12}},
      {nodes("10.0.0.1", "db", 2), "duplicate IP address: 10.0.0.1", "node[1].ip", {9, 6}},
      {nodes("10.0.0.2", "db", 1), "duplicate public key: " + key_text(1), "node[1].pk", {8, 6}},
      {fmt::format("network = \"10.0.0.0/24\"\n\n[[route]]\ndest = \"10.1.0.0/16\"\ngw = \"{0}\"\n"
                   "[[route]]\ndest = \"10.1.0.0/16\"\ngw = \"{0}\"\n",
                   key_text(1)),
       "duplicate route destination: 10.1.0.0/16", "route[1].dest", {7, 8}},
  };
  for (const auto& c : cases) {
    auto t = NetworkConfig::from_toml(c.toml);
    ASSERT_FALSE(t) << c.description;
    EXPECT_EQ(t.error().description, c.description);
    EXPECT_EQ(t.error().key_path, c.key_path) << c.description;
    EXPECT_EQ(t.error().position, c.position) << c.description;
  }

  // Positional entries and inline tables: the entry's index and the field.
  auto positional = NetworkConfig::from_toml(fmt::format(
      "network = \"10.0.0.0/24\"\nnode = [[\"{}\", \"10.0.0.1\", \"a\"],\n        [\"{}\", \"10.0.0.2\", \"A\"]]\n",
      key_text(1), key_text(2)));
  ASSERT_FALSE(positional);
  EXPECT_EQ(positional.error().key_path, "node[1].hostname");
  EXPECT_EQ(positional.error().position, (ReadError::Position{3, 90}));

  // JSON text: at the repeating entry's value.
  const std::string json = fmt::format(
      "{{\"route\": [{{\"dest\": \"10.1.0.0/16\", \"gw\": \"{0}\"}},\n{{\"dest\": \"10.1.0.0/16\", \"gw\": \"{0}\"}}],\n"
      "\"network\": \"10.0.0.0/24\"}}",
      key_text(1));
  // "network" follows "route" here, so key order in the JSON must not matter.
  auto j = NetworkConfig::from_json(json);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().description, "duplicate route destination: 10.1.0.0/16");
  EXPECT_EQ(j.error().message(), "duplicate route destination: 10.1.0.0/16 at line 2 column 23");
}

}  // namespace
}  // namespace velarix::network
