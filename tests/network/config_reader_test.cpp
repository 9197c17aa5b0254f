// Reading network configuration documents from TOML, JSON text and parsed
// JSON values: required and optional keys, positional records, value types,
// key order, null handling and trailing input.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/alloc_counter.h"
#include "network/config/network_config.h"
#include "config_test_support.h"

namespace velarix::network {
namespace {

using testing::key;
using testing::key_text;

// Replaces K1..K9 in a document by distinct key texts.
std::string with_keys(std::string doc) {
  // Marks are replaced in order K1 to K9, each of a single digit, so a document can use at most
  // nine distinct keys, and every occurrence of a mark is replaced, including marks inside string
  // values.
  for (int n = 1; n <= 9; ++n) {
    std::string mark = "K" + std::to_string(n);
    // Each pass finds the next occurrence of the mark and resumes the search at the position where
    // the key text was just inserted.
    for (std::size_t p = doc.find(mark); p != std::string::npos; p = doc.find(mark, p)) {
      doc.replace(p, mark.size(), key_text(n));
    }
  }
  return doc;
}

// Names the three readers each document is sent through. JsonText and JsonValue are built from the
// same JSON string, so one case checks two readers.
enum class In { Toml, JsonText, JsonValue };

// Gives the label used in trace and failure messages. The final return is reached only for a value
// outside the three enumerators.
const char* name(In in) {
  switch (in) {
    case In::Toml:
      return "TOML";
    case In::JsonText:
      return "JSON text";
    case In::JsonValue:
      return "JSON value";
  }
  return "?";
}

// Sends one document string to T's TOML, JSON text or parsed JSON value reader. It serves both
// NetworkConfig and MultiNetworkConfig, which must offer all three static readers with the same
// error type.
template <class T>
std::expected<T, ReadError> read_as(In in, const std::string& doc) {
  switch (in) {
    case In::Toml:
      return T::from_toml(doc);
    case In::JsonText:
      return T::from_json(doc);
    case In::JsonValue: {
      // With no callback and exceptions turned off, a syntax error yields a discarded value
      // instead of throwing. The test then reports its own description, so a case whose JSON is
      // itself malformed does not pass as a reader failure.
      auto j = nlohmann::json::parse(doc, nullptr, false);
      if (j.is_discarded()) {
        ReadError e;
        e.description = "test document is not JSON";
        return std::unexpected(e);
      }
      return T::from_json_value(j);
    }
  }
  // Only a value outside the three enumerators gets here. The default ReadError carries no
  // description.
  return std::unexpected(ReadError{});
}

// One document in the forms it is written in; an empty `error` means it reads.
struct Case {
  // The case name shown in the scoped trace together with the form and the substituted document.
  const char* what;
  // When absent, the case has no TOML form. An example is a whole configuration written as a JSON
  // array, which TOML cannot express.
  std::optional<std::string> toml;
  std::optional<std::string> json;  // read as text and as a parsed value
  std::string error;                // the fault's description, or its start when ending in "..."
};

// Checks one reader's result against the case. The document is passed after key substitution, so
// the trace shows the exact text that was read.
void expect_outcome(const Case& c, In in, const std::string& doc, const std::string& error,
                    const std::expected<NetworkConfig, ReadError>& got) {
  SCOPED_TRACE(std::string(c.what) + " as " + name(in) + ":\n" + doc);
  // An empty expected description means the document must read. The streamed message calls error()
  // only when the check fails, because gtest evaluates the streamed operands only on failure.
  if (error.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return;
  }
  // ASSERT returns from this function on failure, so the description is never read from a result
  // that holds a value.
  ASSERT_FALSE(got.has_value());
  // A trailing "..." asks only for a prefix. For example, "invalid IPv4 network..." drops its last
  // three characters and accepts any description starting with "invalid IPv4 network".
  if (error.ends_with("...")) {
    EXPECT_TRUE(got.error().description.starts_with(error.substr(0, error.size() - 3))) << got.error().description;
  } else {
    EXPECT_EQ(got.error().description, error);
  }
}

// Runs a case through every form it has: TOML once and JSON twice. The same expected description
// is used each time, so the case also asserts that the three readers agree on it.
void run(const Case& c) {
  if (c.toml) {
    std::string doc = with_keys(*c.toml);
    expect_outcome(c, In::Toml, doc, c.error, read_as<NetworkConfig>(In::Toml, doc));
  }
  if (c.json) {
    std::string doc = with_keys(*c.json);
    for (In in : {In::JsonText, In::JsonValue}) expect_outcome(c, in, doc, c.error, read_as<NetworkConfig>(in, doc));
  }
}

// Covers which keys are required in the document and in each record, and that unknown keys
// elsewhere are skipped. A misspelt required key is reported with the unknown keys of the same
// record, in ascending order in every form.
TEST(NetworkConfigReaderTest, RequiredAndOptionalKeys) {
  const Case cases[] = {
      {"only network", R"(network = "10.0.0.0/24")", R"({"network": "10.0.0.0/24"})", ""},
      {"no network", R"(name = "x")", R"({"name": "x"})", "missing field `network`"},
      {"node with only pk", "network = \"10.0.0.0/24\"\n[[node]]\npk = \"K1\"",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "K1"}]})", "missing field `ip`"},
      {"node without hostname", "network = \"10.0.0.0/24\"\n[[node]]\npk = \"K1\"\nip = \"10.0.0.1\"",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "K1", "ip": "10.0.0.1"}]})", "missing field `hostname`"},
      {"empty node", "network = \"10.0.0.0/24\"\nnode = [{}]", R"({"network": "10.0.0.0/24", "node": [{}]})",
       "missing field `pk`"},
      // A misspelt required key is named beside the one it was meant as.
      {"node with a misspelt hostname",
       "network = \"10.0.0.0/24\"\n[[node]]\npk = \"K1\"\nip = \"10.0.0.1\"\nhostnme = \"a\"",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "K1", "ip": "10.0.0.1", "hostnme": "a"}]})",
       "missing field `hostname` (unknown key in the record: `hostnme`)"},
      {"policy with misspelt keys",
       "network = \"10.0.0.0/24\"\n[[policy]]\nsource = [\"a\"]\ndest_groups = [\"b\"]",
       R"({"network": "10.0.0.0/24", "policy": [{"dest_groups": ["b"], "source": ["a"]}]})",
       "missing field `source_groups` (unknown keys in the record: `dest_groups`, `source`)"},
      {"route without groups", "network = \"10.0.0.0/24\"\n[[route]]\ndest = \"10.1.0.0/16\"\ngw = \"K1\"",
       R"({"network": "10.0.0.0/24", "route": [{"dest": "10.1.0.0/16", "gw": "K1"}]})", ""},
      {"route without gw", "network = \"10.0.0.0/24\"\n[[route]]\ndest = \"10.1.0.0/16\"",
       R"({"network": "10.0.0.0/24", "route": [{"dest": "10.1.0.0/16"}]})", "missing field `gw`"},
      {"policy without destination_groups", "network = \"10.0.0.0/24\"\n[[policy]]\nsource_groups = [\"a\"]",
       R"({"network": "10.0.0.0/24", "policy": [{"source_groups": ["a"]}]})", "missing field `destination_groups`"},
      {"policy without either list", "network = \"10.0.0.0/24\"\npolicy = [{}]",
       R"({"network": "10.0.0.0/24", "policy": [{}]})", "missing field `source_groups`"},
      {"extra keys everywhere",
       "network = \"10.0.0.0/24\"\nextra = { deep = [1, [2, {x = 3}]] }\n"
       "[[node]]\npk = \"K1\"\nip = \"10.0.0.1\"\nhostname = \"a\"\ncolour = \"red\"\n"
       "[[route]]\ndest = \"10.1.0.0/16\"\ngw = \"K1\"\nmetric = 5\n"
       "[[policy]]\nsource_groups = []\ndestination_groups = []\nnote = true",
       R"({"extra": {"deep": [1, [2, {"x": null}]]}, "network": "10.0.0.0/24",
           "node": [{"pk": "K1", "ip": "10.0.0.1", "hostname": "a", "colour": "red"}],
           "route": [{"dest": "10.1.0.0/16", "gw": "K1", "metric": 5}],
           "policy": [{"source_groups": [], "destination_groups": [], "note": true}]})",
       ""},
      {"missing network reported after a duplicate node key",
       "[[node]]\npk = \"K1\"\nip = \"10.0.0.1\"\nhostname = \"a\"\n"
       "[[node]]\npk = \"K1\"\nip = \"10.0.0.2\"\nhostname = \"b\"",
       R"({"node": [{"pk": "K1", "ip": "10.0.0.1", "hostname": "a"},
                    {"pk": "K1", "ip": "10.0.0.2", "hostname": "b"}]})",
       "duplicate public key: " + key_text(1)},
  };
  // The last case lacks `network` and repeats a node key. The expected description is the
  // duplicate public key, so the duplicate is reported even though `network` is also missing.
  for (const auto& c : cases) run(c);
}

// Each case expects one exact description, or a prefix ending in "...". The descriptions name the
// offending value with its type and what was expected instead.
TEST(NetworkConfigReaderTest, ValueTypesAndTheirTexts) {
  const Case cases[] = {
      {"network without prefix", R"(network = "10.0.0.0")", R"({"network": "10.0.0.0"})", "invalid IPv4 network..."},
      {"network prefix 33", R"(network = "10.0.0.0/33")", R"({"network": "10.0.0.0/33"})",
       "invalid IPv4 network..."},
      {"network as number", "network = 10", R"({"network": 10})", "invalid type: integer `10`, expected IPv4 network"},
      {"id not a UUID", "id = \"nope\"\nnetwork = \"10.0.0.0/24\"", R"({"id": "nope", "network": "10.0.0.0/24"})",
       "UUID parsing failed: ..."},
      {"id as number", "id = 7\nnetwork = \"10.0.0.0/24\"", R"({"id": 7, "network": "10.0.0.0/24"})",
       "invalid type: integer `7`, expected a UUID string"},
      {"name as list", "name = []\nnetwork = \"10.0.0.0/24\"", R"({"name": [], "network": "10.0.0.0/24"})",
       "invalid type: sequence, expected a string"},
      {"node as single table", "network = \"10.0.0.0/24\"\n[node]\npk = \"K1\"",
       R"({"network": "10.0.0.0/24", "node": {"pk": "K1"}})", "invalid type: map, expected a sequence"},
      {"node as string", "network = \"10.0.0.0/24\"\nnode = \"K1\"", R"({"network": "10.0.0.0/24", "node": "K1"})",
       "invalid type: string \"" + key_text(1) + "\", expected a sequence"},
      {"node entry as string", "network = \"10.0.0.0/24\"\nnode = [\"x\"]",
       R"({"network": "10.0.0.0/24", "node": ["x"]})", "invalid type: string \"x\", expected struct NetworkNode"},
      {"hostname as integer", "network = \"10.0.0.0/24\"\nnode = [{pk = \"K1\", ip = \"10.0.0.1\", hostname = 5}]",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "K1", "ip": "10.0.0.1", "hostname": 5}]})",
       "invalid type: integer `5`, expected a string"},
      {"hostname as boolean",
       "network = \"10.0.0.0/24\"\nnode = [{pk = \"K1\", ip = \"10.0.0.1\", hostname = true}]",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "K1", "ip": "10.0.0.1", "hostname": true}]})",
       "invalid type: boolean `true`, expected a string"},
      {"hostname as float", "network = \"10.0.0.0/24\"\nnode = [{pk = \"K1\", ip = \"10.0.0.1\", hostname = 1.5}]",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "K1", "ip": "10.0.0.1", "hostname": 1.5}]})",
       "invalid type: floating point `1.5`, expected a string"},
      {"bad public key", "network = \"10.0.0.0/24\"\nnode = [{pk = \"abc\", ip = \"10.0.0.1\", hostname = \"a\"}]",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "abc", "ip": "10.0.0.1", "hostname": "a"}]})",
       "invalid public key: expected 64 hexadecimal digits"},
      {"bad node address", "network = \"10.0.0.0/24\"\nnode = [{pk = \"K1\", ip = \"10.0.0\", hostname = \"a\"}]",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "K1", "ip": "10.0.0", "hostname": "a"}]})",
       "invalid IPv4 address syntax"},
      {"route dest without prefix", "network = \"10.0.0.0/24\"\nroute = [{dest = \"10.1.0.0\", gw = \"K1\"}]",
       R"({"network": "10.0.0.0/24", "route": [{"dest": "10.1.0.0", "gw": "K1"}]})", "invalid IPv4 network..."},
      {"groups as string",
       "network = \"10.0.0.0/24\"\nnode = [{pk = \"K1\", ip = \"10.0.0.1\", hostname = \"a\", groups = \"g\"}]",
       R"({"network": "10.0.0.0/24", "node": [{"pk": "K1", "ip": "10.0.0.1", "hostname": "a", "groups": "g"}]})",
       "invalid type: string \"g\", expected a sequence"},
      {"group name as number", "network = \"10.0.0.0/24\"\npolicy = [{source_groups = [1], destination_groups = []}]",
       R"({"network": "10.0.0.0/24", "policy": [{"source_groups": [1], "destination_groups": []}]})",
       "invalid type: integer `1`, expected a string"},
  };
  // In the "node as string" case, the key text appears in the expected description because K1 was
  // substituted inside the string value itself.
  for (const auto& c : cases) run(c);
}

// A record may be written as an array in field order, with trailing optional fields left out. In
// "invalid length N", N is the number of elements read before the first missing required one. For
// example, [["K1"]] gives 1 because `ip` is missing, while an over-long array reports its actual
// size.
TEST(NetworkConfigReaderTest, PositionalRecords) {
  const Case cases[] = {
      {"node as array", "network = \"10.0.0.0/24\"\nnode = [[\"K1\", \"10.0.0.1\", \"a\"]]",
       R"({"network": "10.0.0.0/24", "node": [["K1", "10.0.0.1", "a"]]})", ""},
      {"node as array with groups", "network = \"10.0.0.0/24\"\nnode = [[\"K1\", \"10.0.0.1\", \"a\", [\"g\"]]]",
       R"({"network": "10.0.0.0/24", "node": [["K1", "10.0.0.1", "a", ["g"]]]})", ""},
      {"node array stops before ip", "network = \"10.0.0.0/24\"\nnode = [[\"K1\"]]",
       R"({"network": "10.0.0.0/24", "node": [["K1"]]})", "invalid length 1, expected struct NetworkNode with 4 elements"},
      {"empty node array", "network = \"10.0.0.0/24\"\nnode = [[]]", R"({"network": "10.0.0.0/24", "node": [[]]})",
       "invalid length 0, expected struct NetworkNode with 4 elements"},
      {"node array too long", "network = \"10.0.0.0/24\"\nnode = [[\"K1\", \"10.0.0.1\", \"a\", [], \"x\"]]",
       R"({"network": "10.0.0.0/24", "node": [["K1", "10.0.0.1", "a", [], "x"]]})",
       "invalid length 5, expected struct NetworkNode with 4 elements"},
      {"route array stops before gw", "network = \"10.0.0.0/24\"\nroute = [[\"10.1.0.0/16\"]]",
       R"({"network": "10.0.0.0/24", "route": [["10.1.0.0/16"]]})",
       "invalid length 1, expected struct NetworkRoute with 3 elements"},
      {"route as array", "network = \"10.0.0.0/24\"\nroute = [[\"10.1.0.0/16\", \"K1\"]]",
       R"({"network": "10.0.0.0/24", "route": [["10.1.0.0/16", "K1"]]})", ""},
      {"policy array with one list", "network = \"10.0.0.0/24\"\npolicy = [[[\"a\"]]]",
       R"({"network": "10.0.0.0/24", "policy": [[["a"]]]})",
       "invalid length 1, expected struct NetworkPolicy with 2 elements"},
      {"policy as array", "network = \"10.0.0.0/24\"\npolicy = [[[\"a\"], [\"b\"]]]",
       R"({"network": "10.0.0.0/24", "policy": [[["a"], ["b"]]]})", ""},
      // A whole configuration can only be an array in JSON: TOML's root is a table.
      {"empty configuration array", std::nullopt, "[]",
       "invalid length 1, expected struct NetworkConfig with 6 elements"},
      {"configuration array without network", std::nullopt, "[null]",
       "invalid length 1, expected struct NetworkConfig with 6 elements"},
      {"configuration array", std::nullopt, R"([null, "10.0.0.0/24", "n", [["K1", "10.0.0.1", "a"]]])", ""},
      {"configuration as string", std::nullopt, R"("10.0.0.0/24")",
       "invalid type: string \"10.0.0.0/24\", expected struct NetworkConfig"},
  };
  // The configuration array cases show that an optional leading id may be null or present. [] and
  // [null] both report length 1, because `network` is the second element.
  for (const auto& c : cases) run(c);

  // The full six-element form is id, network, name, nodes, routes, policies. Each record inside it
  // is also positional.
  auto got = NetworkConfig::from_json(with_keys(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "10.0.0.7/24", "n",
                                                    [["K1", "10.0.0.1", "a", ["g"]]], [["10.1.0.0/16", "K1"]],
                                                    [[["a"], ["b"]]]])"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(got->network.to_string(), "10.0.0.7/24");
  EXPECT_EQ(got->name, "n");
  ASSERT_EQ(got->node.size(), 1u);
  // Nodes are keyed by public key, so the node written with K1 is found with key(1).
  EXPECT_EQ(got->node.at(key(1)).groups, GroupSet{"g"});
  EXPECT_EQ(got->route.size(), 1u);
  // The extra parentheses keep the braced initializer's commas from splitting the macro's
  // arguments.
  EXPECT_EQ(got->policy, (PolicySet{NetworkPolicy{{"a"}, {"b"}}}));
}

// The same configuration is written in TOML and in JSON and must read to one expected value. The
// uppercase UUID equals its lowercase parse, and the group list ["b", "a", "a"] equals the set
// {"a", "b"}.
TEST(NetworkConfigReaderTest, ReadsEveryFieldAsWritten) {
  const std::string toml = with_keys(R"(
id = "67E55044-10B1-426F-9247-BB680E5FE0C8"
network = "10.0.0.7/24"
name = "Office"

[[node]]
pk = "K1"
ip = "10.0.0.1"
hostname = "Web-01"
groups = ["b", "a", "a"]

[[route]]
dest = "10.1.0.0/16"
gw = "K1"
groups = ["b"]

[[policy]]
source_groups = ["a"]
destination_groups = ["ALL"]
)");
  const std::string json = with_keys(R"({
  "id": "67E55044-10B1-426F-9247-BB680E5FE0C8", "network": "10.0.0.7/24", "name": "Office",
  "node": [{"pk": "K1", "ip": "10.0.0.1", "hostname": "Web-01", "groups": ["b", "a", "a"]}],
  "route": [{"dest": "10.1.0.0/16", "gw": "K1", "groups": ["b"]}],
  "policy": [{"source_groups": ["a"], "destination_groups": ["ALL"]}]
})");
  NetworkConfig want;
  want.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  want.network = *Ipv4Net::parse("10.0.0.7/24");
  want.name = "Office";
  // The hostname keeps its case as written. The node's groups are given already collapsed, because
  // the set holds each name once.
  want.node.emplace(key(1), NetworkNode{key(1), Ipv4Addr(10, 0, 0, 1), "Web-01", {"a", "b"}});
  // Routes are keyed by their destination network.
  want.route.emplace(*Ipv4Net::parse("10.1.0.0/16"), NetworkRoute{*Ipv4Net::parse("10.1.0.0/16"), key(1), {"b"}});
  want.policy.insert(NetworkPolicy{{"a"}, {"ALL"}});
  // All three forms must compare equal to the same expected configuration, so no reader may add,
  // drop or reorder anything that equality sees.
  for (In in : {In::Toml, In::JsonText, In::JsonValue}) {
    auto got = read_as<NetworkConfig>(in, in == In::Toml ? toml : json);
    ASSERT_TRUE(got) << name(in) << ": " << got.error().message();
    EXPECT_EQ(*got, want) << name(in);
  }
  // With only `network` given, id and name stay empty optionals and all three collections are
  // empty.
  auto only = NetworkConfig::from_toml("network = \"10.0.0.0/24\"");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->id);
  EXPECT_FALSE(only->name);
  EXPECT_TRUE(only->node.empty());
  EXPECT_TRUE(only->route.empty());
  EXPECT_TRUE(only->policy.empty());
}

// In JSON, null stands for an absent id or name. For the network, a collection, a group list or a
// record entry, null is reported as a type error in both JSON forms.
TEST(NetworkConfigReaderTest, JsonNullIsNoneOnlyForIdAndName) {
  auto got = NetworkConfig::from_json(R"({"id": null, "network": "10.0.0.0/24", "name": null})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->id);
  EXPECT_FALSE(got->name);
  struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"network": null})", "invalid type: null, expected IPv4 network"},
      {R"({"network": "10.0.0.0/24", "node": null})", "invalid type: null, expected a sequence"},
      {R"({"network": "10.0.0.0/24", "policy": [{"source_groups": null, "destination_groups": []}]})",
       "invalid type: null, expected a sequence"},
      {R"({"network": "10.0.0.0/24", "node": [null]})", "invalid type: null, expected struct NetworkNode"},
  };
  for (const auto& c : cases) {
    for (In in : {In::JsonText, In::JsonValue}) {
      auto r = read_as<NetworkConfig>(in, c.doc);
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().description, c.error) << name(in) << " " << c.doc;
    }
  }
}

// The expected descriptions show that a TOML date or time reaches the reader as a map. In a record
// position, that map holds none of the record's keys, so the record's first required key is
// reported missing.
TEST(NetworkConfigReaderTest, TomlDateTimeWhereARecordIsExpected) {
  struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {"network = \"10.0.0.0/24\"\nnode = [1979-05-27T07:32:00Z]", "missing field `pk`"},
      {"network = \"10.0.0.0/24\"\nroute = [1979-05-27]", "missing field `dest`"},
      {"network = \"10.0.0.0/24\"\npolicy = [07:32:00]", "missing field `source_groups`"},
      {"network = 1979-05-27", "invalid type: map, expected IPv4 network"},
      {"network = \"10.0.0.0/24\"\nnode = 1979-05-27", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = NetworkConfig::from_toml(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().description, c.error) << c.doc;
  }
  // Each element of the controller document's `network` array is itself a record, so a date there
  // reports that record's own required `network` key as missing.
  auto multi = MultiNetworkConfig::from_toml("network = [1979-05-27T07:32:00]");
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().description, "missing field `network`");
}

// The reported error depends on which bad value is met first. The record sets `pk` and `ip` to
// wrong types and both are reported, so no later key is reached.
TEST(NetworkConfigReaderTest, KeyOrderDecidesWhichFaultIsReported) {
  // JSON text hands keys over as written; TOML tables and parsed JSON objects
  // in ascending byte order ("ip" < "pk").
  const std::string json = with_keys(R"({"network": "10.0.0.0/24", "node": [{"pk": 5, "ip": 7, "hostname": "a"}]})");
  auto text = NetworkConfig::from_json(json);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().description, "invalid type: integer `5`, expected a public key");
  // nlohmann::json keeps object keys sorted by default, which is why the parsed value meets `ip`
  // before `pk`.
  auto value = NetworkConfig::from_json_value(nlohmann::json::parse(json));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().description, "invalid type: integer `7`, expected IPv4 address");
  auto toml = NetworkConfig::from_toml("network = \"10.0.0.0/24\"\nnode = [{pk = 5, ip = 7, hostname = \"a\"}]");
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().description, "invalid type: integer `7`, expected IPv4 address");

  // A fault in a value comes before a missing key of the same record.
  auto both = NetworkConfig::from_json(R"({"name": 3})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().description, "invalid type: integer `3`, expected a string");
}

// Covers JSON-text-only behaviour: repeated keys, what may follow the document, and the order in
// which value errors and syntax errors are met.
TEST(NetworkConfigReaderTest, JsonTextRules) {
  struct {
    const char* what;
    std::string doc;
    const char* error;  // empty: reads; ends in "...": prefix
  } cases[] = {
      {"repeated key", R"({"network": "10.0.0.0/24", "network": "10.0.0.0/24"})", "duplicate field `network`"},
      {"repeated key in a node",
       with_keys(R"({"network": "10.0.0.0/24", "node": [{"pk": "K1", "pk": "K1", "ip": "10.0.0.1", "hostname": "a"}]})"),
       "duplicate field `pk`"},
      {"repeated unknown key", R"({"x": 1, "x": 2, "network": "10.0.0.0/24"})", ""},
      {"trailing white space", "{\"network\": \"10.0.0.0/24\"}  \n\t", ""},
      {"trailing input", R"({"network": "10.0.0.0/24"} x)", "syntax error..."},
      {"second document", R"({"network": "10.0.0.0/24"} {})", "syntax error..."},
      {"empty text", "", "syntax error..."},
      {"not JSON", "network = 1", "syntax error..."},
      // Read as a stream: the value fault stands before the syntax error.
      {"value fault before a syntax error", R"({"network": 5, )", "invalid type: integer `5`, expected IPv4 network"},
      {"syntax error inside a skipped value", R"({"x": [1, 2, {"network": "10.0.0.0/24"})", "syntax error..."},
      {"unterminated", R"({"network": "10.0.0.0/24")", "syntax error..."},
  };
  // An empty expected description means success; a trailing "..." means a prefix, as in
  // expect_outcome.
  for (const auto& c : cases) {
    auto r = NetworkConfig::from_json(c.doc);
    std::string error = c.error;
    if (error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    if (error.ends_with("...")) {
      EXPECT_TRUE(r.error().description.starts_with(error.substr(0, error.size() - 3)))
          << c.what << ": " << r.error().description;
    } else {
      EXPECT_EQ(r.error().description, error) << c.what;
    }
  }
}

// The information attached to an error depends on the input form: TOML gives a key path, a
// position and the quoted source line; JSON text gives only a position; a parsed value gives only
// the description.
TEST(NetworkConfigReaderTest, ErrorsCarryWhatTheirInputFormGives) {
  // TOML: key path, line and the quoted line.
  auto toml = NetworkConfig::from_toml(with_keys(
      "network = \"10.0.0.0/24\"\n\n[[node]]\npk = \"K1\"\nip = \"10.0.0.1\"\nhostname = 5\n"));
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().key_path, "node[0].hostname");
  ASSERT_TRUE(toml.error().position);
  EXPECT_EQ(toml.error().position->line, 6u);
  EXPECT_EQ(toml.error().source_line, "hostname = 5");
  // message() joins the description, the key path, the position and the quoted line, with the line
  // number padded before " | ". The column is not fixed here and is taken from the error itself.
  EXPECT_EQ(toml.error().message(),
            "invalid type: integer `5`, expected a string for key `node[0].hostname` at line 6 column " +
                std::to_string(toml.error().position->column) + "\n    6 | hostname = 5");

  // The array is left open at the end of the input. Only the presence of a position and a
  // non-empty description are fixed, not their values.
  auto syntax = NetworkConfig::from_toml("network = \"10.0.0.0/24\"\nnode = [\n");
  ASSERT_FALSE(syntax);
  ASSERT_TRUE(syntax.error().position);
  EXPECT_FALSE(syntax.error().description.empty());

  // JSON text: line and column, no key path.
  auto json = NetworkConfig::from_json("{\n  \"network\": \"10.0.0.0/24\",\n  \"name\": 5\n}");
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().key_path.empty());
  ASSERT_TRUE(json.error().position);
  EXPECT_EQ(json.error().position->line, 3u);
  EXPECT_EQ(json.error().message(), "invalid type: integer `5`, expected a string at line 3 column " +
                                        std::to_string(json.error().position->column));

  // A parsed JSON value: the description alone.
  auto value = NetworkConfig::from_json_value(nlohmann::json::parse(R"({"network": "10.0.0.0/24", "name": 5})"));
  ASSERT_FALSE(value);
  EXPECT_FALSE(value.error().position);
  EXPECT_EQ(value.error().message(), "invalid type: integer `5`, expected a string");
}

// Characters the TOML library cannot classify are refused before it reads the
// text, with the place they stand; the same characters inside strings read.
TEST(NetworkConfigReaderTest, CharactersTheTomlLibraryCannotReadAreRefusedFirst) {
  for (const std::string& text : {std::string("\xca\x99"), std::string("network = \"10.0.0.0/24\"\n\xca\x99 = 1\n")}) {
    auto single = NetworkConfig::from_toml(text);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().description, "unsupported character U+0299 outside a string or comment");
    ASSERT_TRUE(single.error().position);
    EXPECT_EQ(single.error().position->column, 1u);
    auto multi = MultiNetworkConfig::from_toml(text);
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().description, single.error().description);
  }
  // The same character inside a string, and accented letters inside a comment, pass the check, and
  // the name keeps its bytes unchanged.
  auto named = NetworkConfig::from_toml("network = \"10.0.0.0/24\"\nname = \"Caf\xc3\xa9 \xca\x99\" # d\xc3\xa9j\xc3\xa0\n");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->name, "Caf\xc3\xa9 \xca\x99");
}

TEST(MultiNetworkConfigReaderTest, ListsNetworksInDocumentOrder) {
  const std::string toml = with_keys(R"(
version = 3

[[network]]
network = "10.1.0.0/24"
name = "second by address, first in the document"
[[network.node]]
pk = "K1"
ip = "10.1.0.1"
hostname = "a"

[[network]]
network = "10.0.0.0/24"
[[network.route]]
dest = "10.9.0.0/16"
gw = "K2"
)");
  const std::string json = with_keys(R"({"version": 3, "network": [
      {"network": "10.1.0.0/24", "name": "second by address, first in the document",
       "node": [{"pk": "K1", "ip": "10.1.0.1", "hostname": "a"}]},
      {"network": "10.0.0.0/24", "route": [{"dest": "10.9.0.0/16", "gw": "K2"}]}]})");
  for (In in : {In::Toml, In::JsonText, In::JsonValue}) {
    auto got = read_as<MultiNetworkConfig>(in, in == In::Toml ? toml : json);
    ASSERT_TRUE(got) << name(in) << ": " << got.error().message();
    ASSERT_EQ(got->network.size(), 2u) << name(in);
    EXPECT_EQ(got->network[0].network.to_string(), "10.1.0.0/24");
    EXPECT_EQ(got->network[0].node.size(), 1u);
    EXPECT_EQ(got->network[1].network.to_string(), "10.0.0.0/24");
    EXPECT_EQ(got->network[1].route.size(), 1u);
  }
}

// The controller document must hold a `network` list. An empty list reads, and positional JSON
// wraps that list as the only element.
TEST(MultiNetworkConfigReaderTest, Failures) {
  struct {
    const char* what;
    std::optional<std::string> toml;
    std::optional<std::string> json;
    std::string error;  // empty: reads to an empty list
  } cases[] = {
      {"empty list", "network = []", R"({"network": []})", ""},
      {"no network key", "networks = []", R"({"networks": []})",
       "missing field `network` (unknown key in the record: `networks`)"},
      {"network not a list", "[network]\nnetwork = \"10.0.0.0/24\"", R"({"network": {"network": "10.0.0.0/24"}})",
       "invalid type: map, expected a sequence"},
      {"second network repeats a node key",
       with_keys("[[network]]\nnetwork = \"10.0.0.0/24\"\n"
                 "[[network]]\nnetwork = \"10.1.0.0/24\"\n"
                 "[[network.node]]\npk = \"K1\"\nip = \"10.1.0.1\"\nhostname = \"a\"\n"
                 "[[network.node]]\npk = \"K1\"\nip = \"10.1.0.2\"\nhostname = \"b\"\n"),
       with_keys(R"({"network": [{"network": "10.0.0.0/24"}, {"network": "10.1.0.0/24", "node": [
                   {"pk": "K1", "ip": "10.1.0.1", "hostname": "a"},
                   {"pk": "K1", "ip": "10.1.0.2", "hostname": "b"}]}]})"),
       "duplicate public key: " + key_text(1)},
      {"positional empty", std::nullopt, "[]", "invalid length 0, expected struct MultiNetworkConfig with 1 element"},
      {"positional", std::nullopt, R"([[{"network": "10.0.0.0/24"}]])", ""},
      {"positional with extra value", std::nullopt, R"([[], 1])",
       "invalid length 2, expected struct MultiNetworkConfig with 1 element"},
  };
  // Each form that is present becomes one run. The JSON string is run both as text and as a parsed
  // value, all with the same expected description.
  for (const auto& c : cases) {
    std::vector<std::pair<In, std::string>> runs;
    if (c.toml) runs.emplace_back(In::Toml, *c.toml);
    if (c.json) {
      runs.emplace_back(In::JsonText, *c.json);
      runs.emplace_back(In::JsonValue, *c.json);
    }
    for (const auto& [in, doc] : runs) {
      auto r = read_as<MultiNetworkConfig>(in, doc);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << c.what << " as " << name(in) << ": " << r.error().message();
      } else {
        ASSERT_FALSE(r) << c.what << " as " << name(in);
        EXPECT_EQ(r.error().description, c.error) << c.what << " as " << name(in);
      }
    }
  }
}

}  // namespace
}  // namespace velarix::network

namespace velarix::network {
namespace {

// try_from reads TOML text. Documents nested very deeply must be refused, and documents with many
// dots that are not key separators must read.
TEST(NetworkConfigReaderTest, DeepNestingIsRefusedOrSkippedWithoutExhaustingTheStack) {
  const std::string network = "network = \"10.0.0.0/24\"\n";
  std::string dotted;
  for (int i = 0; i < 100000; ++i) dotted += "a.";
  struct {
    const char* what;
    std::string toml;
    bool ok;
  } cases[] = {
      {"dotted key of 100000 parts", network + dotted + "b = 1\n", false},
      {"table header of 100000 parts", network + "[" + dotted + "b]\n", false},
      {"nested inline tables and arrays", network + "x = " + std::string(300, '[') + std::string(300, ']') + "\n",
       false},
      {"dotted keys inside nested inline tables", [&network] {
         std::string value = "1";
         // Sixty levels, each adding a two-part dotted key, under x.y.z give 123 nested tables.
         // This is expected to read, while 300 nested arrays are refused.
         for (int i = 0; i < 60; ++i) value = "{k.k = " + value + "}";
         return network + "x.y.z = " + value + "\n";
       }(),
       true},
      {"many floats and dotted strings on one line", [] {
         std::string doc = "network = \"10.0.0.0/24\"\nx = [";
         // Dots inside floats, strings, quoted keys, literal strings and comments are not key
         // separators. The document contains 2000 repetitions on one line and must read.
         for (int i = 0; i < 2000; ++i) doc += "1.5, \"a.b.c\", ";
         return doc + "2.5]\n\"q.u.o.t.e.d\".k = 'l.i.t.e.r.a.l' # c.o.m.m.e.n.t\n";
       }(),
       true},
  };
  for (const auto& c : cases) {
    auto r = NetworkConfig::try_from(c.toml);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? "" : r.error().message().substr(0, 200));
    if (!r) {
      // The offending line can be about 200000 characters long, yet the whole message stays under
      // 400 bytes.
      EXPECT_LT(r.error().message().size(), 400u) << c.what;  // the quoted line is shortened
    }
  }
  // JSON is read without recursion: a deep value under an unknown key is skipped.
  std::string json = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"network\": \"10.0.0.0/24\"}";
  EXPECT_TRUE(NetworkConfig::from_json(json));
  EXPECT_TRUE(NetworkConfig::from_json_value(nlohmann::json::parse(json)));
}

// Within the body bound, a document of one-line keys, tables or array elements
// costs the TOML library hundreds of megabytes: what a document holds is
// counted first, and one over a limit is refused with a reading error that
// names the count and its limit, before the library builds anything. The
// largest real documents, a network's and the controller's answer, stay within.
TEST(NetworkConfigReaderTest, DocumentsHoldingMoreThanTheLimitsAreRefusedBeforeTheyAreBuilt) {
  // Each document exceeds exactly one limit by one item. The error position must point at the
  // first item over the limit.
  const std::string network = "network = \"10.0.0.0/24\"\n";
  std::string keys = network, tables = network, elements = network + "a = [1";
  for (int i = 0; i < 65536; ++i) keys += fmt::format("k{} = 1\n", i);
  for (int i = 0; i < 16385; ++i) tables += fmt::format("[t{}]\n", i);
  for (int i = 0; i < 65536; ++i) elements += ", 1";
  elements += "]\n";
  struct {
    const char* what;
    const std::string& doc;
    std::string description;
    ReadError::Position at;
  } cases[] = {
      {"keys", keys, "more than 65536 keys, the most a document may hold", {65537, 8}},
      {"tables", tables, "more than 16384 tables, the most a document may hold", {16386, 1}},
      {"array elements", elements, "more than 65536 array elements, the most a document may hold",
       {2, 6 + 3 * 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every oversized document stays below 2 MiB. This shows the limits catch documents that the
    // size bound alone would let through.
    ASSERT_LT(c.doc.size(), 2u * 1024 * 1024) << "within the body bound";
    auto read = NetworkConfig::try_from(c.doc);
    ASSERT_FALSE(read);
    // Only the first line of try_from's message is compared, because any quoted source line
    // follows a newline.
    EXPECT_EQ(read.error().message().substr(0, read.error().message().find('\n')),
              fmt::format("TOML deserialization error: {} at line {} column {}", c.description, c.at.line,
                          c.at.column));
    // The controller's reader applies the same limits and gives the same description and position.
    auto answer = MultiNetworkConfig::from_toml(c.doc);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().description, c.description);
    EXPECT_EQ(answer.error().position, c.at);
  }

  const std::string largest = testing::largest_document();
  ASSERT_LT(largest.size(), 2u * 1024 * 1024);
  // The result is declared before the block so it can be checked after the counter's scope has
  // ended. An expected must hold something, so it starts as an error.
  std::expected<NetworkConfig, ConfigError> read = std::unexpected(ConfigError::RouteDuplicate{});
  {
    // The events that stand between the TOML library's tree and the records
    // come in small blocks: no allocation as large as the document itself.
    test::AllocCounter counter;
    // Only this call runs while the counter counts. Its largest single allocation must stay below
    // the document's size.
    read = NetworkConfig::try_from(largest);
    EXPECT_LT(counter.largest(), largest.size());
  }
  ASSERT_TRUE(read) << read.error().message().substr(0, 300);
  // The largest document holds 8192 nodes, 64 routes and 16 policies, all within the limits tested
  // above.
  EXPECT_EQ(read->node.size(), 8192u);
  EXPECT_EQ(read->route.size(), 64u);
  EXPECT_EQ(read->policy.size(), 16u);

  // The controller's answer: every network of the node, as many members in all.
  std::string answer;
  for (int n = 0; n < 4; ++n) {
    answer += fmt::format("[[network]]\nid = \"5f0e3b0c-3f6e-4b3a-9d4e-1c2b3a4d5e6{}\"\nnetwork = \"10.64.0.0/16\"\n", n) +
              testing::member_entries(n * 2048, 2048, "[[network.node]]");
  }
  ASSERT_LT(answer.size(), 2u * 1024 * 1024);
  auto networks = MultiNetworkConfig::from_toml(answer);
  ASSERT_TRUE(networks) << networks.error().message().substr(0, 300);
  ASSERT_EQ(networks->network.size(), 4u);
  for (const auto& net : networks->network) EXPECT_EQ(net.node.size(), 2048u);
}

}  // namespace
}  // namespace velarix::network

namespace velarix::network {
namespace {

using testing::key_text;

// Formats each kept unknown key as path@line, in the order the list keeps them.
std::vector<std::string> noted(const DocumentNotes& notes) {
  std::vector<std::string> out;
  for (const auto& k : notes.unknown_keys.kept()) out.push_back(k.path + "@" + std::to_string(k.line));
  return out;
}

// Unknown keys are reported with their paths in every form, and with their document line where the
// form has one.
TEST(UnknownKeysTest, EveryFormNamesThePathAndTheLinesWhereItHasThem) {
  const std::string toml = "network = \"10.0.0.0/24\"\n"
                           "colour = 1\n"
                           "[[node]]\npk = \"" + key_text(1) + "\"\nip = \"10.0.0.1\"\nhostname = \"a\"\n"
                           "group = [\"x\"]\n"
                           "[[routes]]\ndest = \"10.1.0.0/16\"\n";
  DocumentNotes t;
  ASSERT_TRUE(NetworkConfig::from_toml(toml, &t));
  EXPECT_EQ(noted(t), (std::vector<std::string>{"colour@2", "node[0].group@7", "routes@8"})) << "by line";
  // The notes also record the document's version, which must match document_version read from the
  // same text.
  EXPECT_EQ(t.version, document_version(toml));

  const std::string json = "{\"network\": \"10.0.0.0/24\",\n \"node\": [{\"pk\": \"" + key_text(1) +
                           "\", \"ip\": \"10.0.0.1\",\n \"hostname\": \"a\", \"group\": [\"x\"]}],\n \"routes\": []}";
  DocumentNotes j;
  ASSERT_TRUE(NetworkConfig::from_json(json, &j));
  EXPECT_EQ(noted(j), (std::vector<std::string>{"node[0].group@3", "routes@4"}));
  DocumentNotes v;
  ASSERT_TRUE(NetworkConfig::from_json_value(nlohmann::json::parse(json), &v));
  EXPECT_EQ(noted(v), (std::vector<std::string>{"node[0].group@0", "routes@0"})) << "a parsed value has no lines";

  // The controller's document: paths from its root.
  DocumentNotes m;
  ASSERT_TRUE(MultiNetworkConfig::from_toml("extra = 1\n[[network]]\nnetwork = \"10.0.0.0/24\"\n"
                                            "[[network.policy]]\nsource_groups = []\ndestination_groups = []\n"
                                            "sources = [\"a\"]\n",
                                            &m));
  // The paths start at the controller document's root, so a policy key in the first network begins
  // with network[0].
  EXPECT_EQ(noted(m), (std::vector<std::string>{"extra@1", "network[0].policy[0].sources@7"}));

  // Keys shown as they would be written; unknown values are not looked into.
  DocumentNotes q;
  // A key with a control character or a dot is quoted, and the control character is escaped. The
  // value under an unknown key is not looked into, so c is not reported.
  ASSERT_TRUE(NetworkConfig::from_json(R"({"network": "10.0.0.0/24", "a\u0007b": {"c": 1}, "d.e": 2})", &q));
  EXPECT_EQ(noted(q), (std::vector<std::string>{"\"a\\u{7}b\"@1", "\"d.e\"@1"}));
}

// Notes are filled only for documents that read. A failed read leaves the version and the list as
// they were.
TEST(UnknownKeysTest, KeptOnlyForDocumentsThatReadAndBounded) {
  DocumentNotes notes;
  notes.version = 7;
  EXPECT_FALSE(NetworkConfig::from_toml("colour = 1\n", &notes)) << "no network";
  EXPECT_EQ(notes.version, 7u);
  EXPECT_TRUE(notes.unknown_keys.empty());
  EXPECT_FALSE(NetworkConfig::try_from("network = \"10.0.0.0/24\"\ncolour = 1\n[[node]]\npk = \"" + key_text(1) +
                                           "\"\nip = \"10.0.1.1\"\nhostname = \"a\"\n",
                                       &notes))
      << "does not validate";
  EXPECT_TRUE(notes.unknown_keys.empty());

  // A document with many: the first 32 by line are kept, all are counted.
  std::string toml;
  for (int i = 99; i >= 0; --i) toml += "[t" + std::to_string(i) + "]\n";
  toml = "network = \"10.0.0.0/24\"\n" + toml;
  ASSERT_TRUE(NetworkConfig::from_toml(toml, &notes));
  EXPECT_EQ(notes.unknown_keys.count(), 100u);
  ASSERT_EQ(notes.unknown_keys.kept().size(), UnknownKeyList::kMaxLines);
  EXPECT_EQ(notes.unknown_keys.kept().front().path, "t99");
  EXPECT_EQ(notes.unknown_keys.kept().front().line, 2u);
  EXPECT_EQ(notes.unknown_keys.kept().back().path, "t68");
}

}  // namespace
}  // namespace velarix::network

// An address written without quotes is a malformed number to TOML: the error says how it is
// written.
TEST(NetworkConfigReaderTest, AnUnquotedAddressIsSaidToNeedQuotes) {
  using velarix::network::NetworkConfig;
  // An unquoted address makes the TOML library fail, and try_from's message then shows the key
  // with its value in quotes. A dotted number that is not address-shaped gets no such hint.
  const struct {
    std::string doc;
    std::string hint;  // "" for none
  } cases[] = {
      {"network = \"198.19.7.0/24\"\n[[node]]\npk = \"K1\"\nip = 198.19.7.3\nhostname = \"a\"\n",
       " (an address is a string, written in quotes: ip = \"198.19.7.3\")"},
      {"network = 198.19.7.0/24\n", " (an address is a string, written in quotes: network = \"198.19.7.0/24\")"},
      {"network = \"198.19.7.0/24\"\nversion = 1.2.3\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = NetworkConfig::try_from(c.doc);
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    if (c.hint.empty()) {
      EXPECT_EQ(text.find("in quotes"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.hint), std::string::npos) << text;
    }
  }
}
