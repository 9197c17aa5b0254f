// The whole report: of a configuration alone, and of a snapshot whose sections
// are filled by hand (secrets, deviation, ordering, hostile texts).

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "agent/status.h"
#include "agent/status_format.h"
#include "common/temp_dir.h"
#include "status_test_support.h"

using namespace velarix::agent;
using velarix::network::NetworkHealth;
using velarix::p2p::Identity;
using velarix::p2p::PubKey;
using velarix::test::expect_layout;
using velarix::test::lit;
using velarix::test::ScopedEnv;

namespace {

const Identity& identity() {
  static const Identity id = *Identity::generate(0);
  return id;
}

// Settings that `from_config` reads, cleared or set for one test.
struct Settings {
  ScopedEnv difficulty{"VELARIX_MIN_POW_DIFFICULTY", nullptr};
  ScopedEnv arm{"VELARIX_ARM_MESSAGES", nullptr};
  ScopedEnv addrs{"VELARIX_UDP_ADDRS", nullptr};
  ScopedEnv port{"VELARIX_UDP_PORT", nullptr};
  ScopedEnv peers{"VELARIX_MAX_PEERS", nullptr};
  ScopedEnv timeout{"VELARIX_HELLO_TIMEOUT", nullptr};
  ScopedEnv age{"VELARIX_HELLO_MAX_AGE", nullptr};
  ScopedEnv sockets{"VELARIX_UDP_SOCKETS", nullptr};
};

std::vector<std::string> header_layout(const std::string& agent_status) {
  const auto v = velarix::VersionInfo::new_();
  return {lit("Info:"),
          lit("  Version: " + v.version + " (" + v.full_commit() + ")"),
          lit("  Built: " + v.build_timestamp),
          lit("  Profile: " + v.profile()),
          lit("  Features: " + v.features),
          lit("  Agent Status: " + agent_status),
          lit("")};
}

TEST(StatusReport, ConfigurationAlone) {
  Settings settings;
  ScopedEnv sockets("VELARIX_UDP_SOCKETS", "2");
  ScopedEnv timeout("VELARIX_HELLO_TIMEOUT", "1500");
  AgentConfig config(identity());
  const auto sp = *velarix::p2p::SuperPeerUrl::parse(
      "udp://127.0.0.1:4433?publicKey=" + std::string(64, 'a') + "&networkId=7");
  config.super_peers = std::vector{sp};
  config.dns = DnsConfig{.disabled = true};
  config.controller = ControllerConfig{};
  config.controller->display_login_email = "alice@example.com";
  config.controller->shared_secret = "c2VjcmV0";
  config.network.emplace(*Url::parse("http://127.0.0.1:9/a.toml"), Network{});

  auto status = Status::from_config(config, "/data/agent.toml");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->agent_status, AgentStatus::DISCONNECTED);
  EXPECT_EQ(status->default_route, identity().pk());
  EXPECT_EQ(status->controller.connection_status.kind, ControllerConnectionStatus::Kind::Initializing);
  EXPECT_TRUE(status->networks.empty());

  const std::string pk = identity().pk().to_string();
  auto layout = header_layout("DISCONNECTED");
  const std::vector<std::string> rest = {
      lit("Config:"),
      lit("  Config Path: /data/agent.toml"),
      lit("  Identity:"),
      lit("    Secret Key: ****"),
      lit("    Public Key: " + pk),
      lit("    PoW: " + identity().pow().to_string()),
      lit("  UDP:"),
      lit("    Addresses: "),
      lit("    Port: " + std::to_string(identity().pk().udp_port()) + " (derived from own public key)"),
      lit("    Sockets: 2"),
      lit("  Arm Messages: true"),
      lit("  Max. Peers: 8192"),
      lit("  Min. PoW Difficulty: 24"),
      lit("  HELLO Timeout: 1s 500ms"),
      lit("  HELLO Max. Age: 1m"),
      lit("  Super Peers:"),
      lit("    " + sp.to_string()),
      lit("  Network MTU: 1232"),
      lit("  DNS: disabled"),
      lit("  Process UNITEs: true"),
      lit("  Housekeeping Interval: 5s"),
      lit("  Enforce TCP: false"),
      lit("  TUN MTU: 1073"),
      lit("Time Synchronization:"),
      lit("  Information only available when agent is UP"),
      lit(""),
      lit("Controller:"),
      lit("  URL: " + std::string(kDefaultControllerUrl)),
      lit("  Auth URL: " + std::string(kDefaultAuthUrl)),
      lit("  Logged in as: alice@example.com"),
      lit("  HMAC Auth Shared Secret: ****"),
      lit("  Connection Status: Information only available when agent is UP"),
      lit(""),
      lit("Default Route: " + pk),
      lit("Super Peers:"),
      lit("  Information only available when agent is UP"),
      lit("Node Peers:"),
      lit("  Information only available when agent is UP"),
      lit(""),
      lit("Networks:"),
      lit("  Information only available when agent is UP"),
  };
  layout.insert(layout.end(), rest.begin(), rest.end());
  const auto text = status->to_string_with_secrets(false);
  expect_layout(text, layout);
  EXPECT_TRUE(text.ends_with("agent is UP\n"));

  const auto open = status->to_string_with_secrets(true);
  EXPECT_NE(open.find("    Secret Key: " + identity().sk().to_string() + "\n"), std::string::npos);
  EXPECT_NE(open.find("  HMAC Auth Shared Secret: c2VjcmV0\n"), std::string::npos);
  EXPECT_EQ(text.find(identity().sk().to_string()), std::string::npos);
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
}

TEST(StatusReport, ConfigurationSettingsAndDefaults) {
  struct Case {
    const char* addrs;
    const char* port;
    const char* arm;
    std::string addr_line;
    std::string port_line;
    std::uint16_t tun_mtu;
  };
  const std::string derived = std::to_string(identity().pk().udp_port()) + " (derived from own public key)";
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "    Addresses: ", "    Port: " + derived, 1073},
      {"127.0.0.1  ::1", " 0 ", "false", "    Addresses: 127.0.0.1, ::1", "    Port: random", 1121},
      {"127.0.0.1 bogus", "+4000", nullptr, "    Addresses: ", "    Port: 4000", 1073},
      {"", "70000", nullptr, "    Addresses: ", "    Port: " + derived, 1073},
      {nullptr, "-1", nullptr, "    Addresses: ", "    Port: " + derived, 1073},
  };
  for (const auto& c : cases) {
    Settings settings;
    ScopedEnv addrs("VELARIX_UDP_ADDRS", c.addrs);
    ScopedEnv port("VELARIX_UDP_PORT", c.port);
    ScopedEnv arm("VELARIX_ARM_MESSAGES", c.arm);
    const AgentConfig config(identity());
    auto status = Status::from_config(config, "p");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->tun_mtu, c.tun_mtu);
    EXPECT_FALSE(status->dns_disabled);
    const auto text = status->to_string_with_secrets(false);
    EXPECT_NE(text.find("\n" + c.addr_line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.port_line + "\n"), std::string::npos) << text;
    // No controller table: default endpoints and nothing logged in.
    EXPECT_NE(text.find("  Logged in as: None\n  HMAC Auth Shared Secret: None\n"), std::string::npos);
    EXPECT_EQ(status->controller.connection_status.kind, ControllerConnectionStatus::Kind::LoggedOut);
    EXPECT_EQ(status->controller.url, kDefaultControllerUrl);
  }
  // A configured MTU wins over the default.
  AgentConfig config(identity());
  config.mtu = 1300;
  EXPECT_EQ(Status::from_config(config, "p")->tun_mtu, 1300);
}

// A CONNECTED snapshot to fill by hand.
Status connected() {
  Settings settings;
  auto status = *Status::from_config(AgentConfig(identity()), "/data/agent.toml");
  status.agent_status = AgentStatus::CONNECTED;
  status.controller.connection_status = {ControllerConnectionStatus::Kind::Ok, {}};
  return status;
}

// The lines from `first` (a whole line) up to the end of the report.
std::string from_line(const std::string& text, const std::string& first) {
  const auto at = text.find("\n" + first + "\n");
  return at == std::string::npos ? std::string("<missing " + first + ">") : text.substr(at + 1);
}

TEST(StatusReport, RunningAgentWithoutPeersOrNetworks) {
  auto status = connected();
  const auto text = status.to_string_with_secrets(false);
  EXPECT_EQ(from_line(text, "Time Synchronization:"),
            "Time Synchronization:\n"
            "  Deviation: Unable to determine (SNTP check failed)\n"
            "\n"
            "Controller:\n"
            "  URL: " +
                std::string(kDefaultControllerUrl) + "\n  Auth URL: " + std::string(kDefaultAuthUrl) +
                "\n"
                "  Logged in as: None\n"
                "  HMAC Auth Shared Secret: None\n"
                "  Connection Status: Ok\n"
                "\n"
                "Default Route: " +
                identity().pk().to_string() +
                "\n"
                "Super Peers:\n"
                "Node Peers:\n"
                "\n"
                "Networks:\n");
}

TEST(StatusReport, TimeDeviationLines) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds deviation;
    std::string lines;
  };
  const std::string error = "  ERROR: System time deviation exceeds threshold (";
  const std::string tail = "s), connectivity with P2P network may be lost!\n";
  const Case cases[] = {
      {45s, "  Deviation: 45s\n"},
      {45s + 1ns, "  Deviation: 45s 1ns\n" + error + "45" + tail},
      {-50s - 250ms, "  Deviation: 50s 250ms\n" + error + "50" + tail},
      {0ns, "  Deviation: 0s\n"},
  };
  for (const auto& c : cases) {
    auto status = connected();
    status.time_deviation = c.deviation;
    EXPECT_NE(status.to_string_with_secrets(false).find("Time Synchronization:\n" + c.lines + "\nController:\n"),
              std::string::npos)
        << c.lines;
  }
}

TEST(StatusReport, SectionsSortedAndSecretsMasked) {
  auto status = connected();
  status.update_available = "9.9.9";
  status.controller.shared_secret = "";
  status.controller.connection_status = {ControllerConnectionStatus::Kind::Err, "refused by https://u:p@ctl/x"};
  status.controller.url = "http://ctl:hunter2@127.0.0.1:8080/api";
  status.controller.auth_url = "https://o'brien:AuthPass@[::1]/auth";
  PubKey::Bytes low{}, high{};
  low.fill(0x01);
  high.fill(0xF0);
  SuperPeerStatus sp;
  sp.address = "sp:1";
  sp.port = 1;
  status.super_peers.emplace(PubKey(high), sp);
  status.super_peers.emplace(PubKey(low), sp);
  NodePeerStatus np;
  status.node_peers.emplace(PubKey(high), np);
  const auto add_net = [&](const char* url, const char* name) {
    NetworkStatus n{.name = name, .desired_state = {}, .current_state = {}, .health = NetworkHealth::ok(),
                    .disabled = false};
    status.networks.emplace(*Url::parse(url), n);
  };
  // By the real URL text ("https://b" before "https://z"), though the masked key "https://*" would sort first.
  add_net("https://b.example/net", "second");
  add_net("https://zed:pw@a.example/net", "first");
  add_net("https://b.example/net/more", "third");
  add_net("controller://0000", "zero");

  const auto text = status.to_string_with_secrets(false);
  EXPECT_NE(text.find("  Update Available: 9.9.9\n  Agent Status: CONNECTED\n"), std::string::npos);
  EXPECT_NE(text.find("  HMAC Auth Shared Secret: ****\n"), std::string::npos) << "an empty secret is masked too";
  EXPECT_NE(text.find("  Connection Status: Err: refused by https://****:****@ctl/x\n"), std::string::npos);
  EXPECT_NE(text.find("\n  URL: http://****:****@127.0.0.1:8080/api\n  Auth URL: https://****:****@[::1]/auth\n"),
            std::string::npos);
  const auto order = [&](std::initializer_list<std::string> lines) {
    std::size_t at = 0;
    for (const auto& l : lines) {
      const auto next = text.find("\n" + l + "\n", at);
      if (next == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << l;
      at = next + 1;
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(order({"Super Peers:", "  " + PubKey(low).to_string() + ":", "    Address: sp:1",
                     "  " + PubKey(high).to_string() + ":", "    [Reachable: false]", "Node Peers:",
                     "  " + PubKey(high).to_string() + ":", "    PoW State: Unknw", "    [Reachable: false]", "",
                     "Networks:", "  controller://0000:", "    Name: zero",
                     "  https://b.example/net:", "    Name: second", "  https://b.example/net/more:",
                     "    Name: third", "  https://****:****@a.example/net:", "    Name: first"}));
  EXPECT_TRUE(text.ends_with("    Hostnames:\n      None\n"));
  EXPECT_NE(text.find("    [Reachable: false]\nNode Peers:\n"), std::string::npos) << "no empty line before";

  const auto open = status.to_string_with_secrets(true);
  EXPECT_NE(open.find("\n  https://zed:pw@a.example/net:\n"), std::string::npos);
  EXPECT_NE(open.find("  HMAC Auth Shared Secret: \n"), std::string::npos);
  EXPECT_NE(open.find("  Connection Status: Err: refused by https://u:p@ctl/x\n"), std::string::npos);
  EXPECT_NE(open.find("\n  URL: http://ctl:hunter2@127.0.0.1:8080/api\n  Auth URL: https://o'brien:AuthPass@[::1]/auth\n"),
            std::string::npos);
  for (const char* secret : {"zed", "u:p@", "hunter2", "o'brien", "AuthPass"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(StatusReport, TextsFromOutsideKeepTheLayout) {
  auto status = connected();
  const std::string nasty = "x\n\nNetworks:\r\n  \x1b[2K\xe2\x80\xae" + std::string(2000, 'y');
  status.update_available = nasty;
  status.config_path = nasty;
  status.controller.url = nasty;
  status.controller.auth_url = nasty;
  status.controller.logged_in_as = nasty;
  status.controller.connection_status = {ControllerConnectionStatus::Kind::Err, nasty};
  NetworkStatus n{.name = nasty, .desired_state = {}, .current_state = {},
                  .health = NetworkHealth::retrieve_config_error(nasty), .disabled = false};
  n.current_state.ip.error = nasty;
  status.networks.emplace(*Url::parse("http://127.0.0.1:9/%0A%0Dx"), n);
  const auto clean = connected().to_string_with_secrets(false);
  const auto text = status.to_string_with_secrets(false);
  auto lines = [](const std::string& t) {
    std::size_t n = 0;
    for (char c : t) n += c == '\n' ? 1 : 0;
    return n;
  };
  // One more line for the update, the network's key line and its block; no more.
  EXPECT_EQ(lines(text), lines(clean) + 1 + 1 + 14) << text;
  for (unsigned char c : text) ASSERT_TRUE(c >= 0x20 || c == '\n') << static_cast<int>(c);
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
  std::size_t longest = 0, start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      longest = std::max(longest, i - start);
      start = i + 1;
    }
  }
  EXPECT_LT(longest, kMaxFieldBytes + 100);
  EXPECT_NE(text.find("  Logged in as: x\\n\\nNetworks:\\r\\n  \\u{1b}[2K\\u{202e}yyy"), std::string::npos);
}

}  // namespace
