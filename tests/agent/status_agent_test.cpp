// The status of running agents: two agents and a super peer on loopback that
// exchange payloads directly, a network applied as housekeeping would, and a
// status gathered while payloads flow and while the state is write-locked.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "agent/status.h"
#include "common/agent_harness.h"
#include "held_state.h"
#include "status_test_support.h"
#include "util/net.h"

using namespace velarix::agent;
using velarix::network::AgentState;
using velarix::network::Direction;
using velarix::network::EffectiveAccessRule;
using velarix::network::EffectiveAccessRuleList;
using velarix::network::EffectiveAccessRuleListEntryKey;
using velarix::network::HostnameList;
using velarix::network::Ipv4Addr;
using velarix::network::Ipv4Net;
using velarix::network::NetworkHealth;
using velarix::p2p::PubKey;
using velarix::p2p::util::block_on;
using velarix::p2p::util::Runtime;
using velarix::test::AgentHarness;
using velarix::test::eventually;
using velarix::test::expect_layout;
using velarix::test::kDurationRe;
using velarix::test::kTimestampRe;
using velarix::test::lit;

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Network URLs point at loopback, where nothing answers. The tests set network
// states themselves, so the agents run without housekeeping: a tick could
// replace a state between two reports.
const char* const kOfficeUrl = "http://alice:pw@127.0.0.1:9/office.toml";

class Agents : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* a : {&a_, &b_}) {
      if (*a) block_on(rt_, (*a)->shutdown());
      a->reset();
    }
  }

  // Starts agent A (with `extra` in its file) and, when `two`, agent B.
  void start(const std::string& extra, bool two) {
    path_a_ = harness_.dir().file("a.toml");
    path_b_ = harness_.dir().file("b.toml");
    std::filesystem::rename(harness_.write_config(extra), path_a_);
    a_ = start_at(path_a_);
    if (two) {
      std::filesystem::rename(harness_.write_config(), path_b_);
      b_ = start_at(path_b_);
    }
  }

  std::optional<Agent> start_at(const std::string& path) {
    auto cfg = AgentConfig::load(path);
    EXPECT_TRUE(cfg);
    auto started = block_on(rt_, Agent::start(*cfg, path, PlatformDependent{}, AgentTimings{.housekeeping = false}));
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  static PubKey pk(const Agent& agent) { return agent.node()->opts().identity.pk(); }

  bool send(const Agent& from, const Agent& to, std::size_t size = 200) {
    auto handle = from.node()->send_handle(pk(to));
    if (!handle) return false;
    std::vector<std::uint8_t> payload(size, 0x45);
    return block_on(rt_, (*handle)->send(payload)).has_value();
  }

  // True once A sees B over a reachable direct path with traffic both ways and
  // no relay path left, and A's super peer answers.
  bool settled() {
    auto peer = a_->node()->peers_list().node_peer(pk(*b_));
    auto sp = a_->node()->peers_list().super_peer(harness_.super_peer().public_key());
    const auto now = velarix::p2p::util::now_us();
    return peer && sp && peer->best_path_key() && peer->is_reachable(now, 30'000) && peer->relay_paths().empty() &&
           peer->app_tx_time() != 0 && peer->app_rx_time() != 0 && peer->pow() == velarix::p2p::PowStatus::Ok &&
           sp->is_reachable() && sp->best_udp_path_key() && !sp->tcp_connection();
  }

  // Sends both ways until the nodes talk over their direct path.
  void exchange_until_direct() {
    ASSERT_TRUE(eventually(
        [&] {
          send(*a_, *b_);
          send(*b_, *a_);
          return settled();
        },
        30s));
  }

  // Changes the network at `url` under the state write lock, as a per-network step does.
  void set_network(const Url& url, const std::function<void(Network&)>& change) {
    block_on(rt_, [](std::shared_ptr<AgentInner> inner, Url url,
                     std::function<void(Network&)> change) -> asio::awaitable<void> {
      auto guard = co_await inner->state_lock.write();
      auto& networks = inner->state.config.network;
      auto& net = networks[url];
      net.config_url = url.as_str();
      change(net);
      AgentInner::apply_desired_state(inner, url, networks);
    }(a_->inner(), url, change));
  }

  std::string report(const Agent& agent, bool with_secrets = false) {
    return block_on(rt_, Status::from_agent(agent)).to_string_with_secrets(with_secrets);
  }

  AgentHarness harness_;
  Runtime rt_{4};
  std::string path_a_, path_b_;
  std::optional<Agent> a_, b_;
};

Ipv4Net net(const char* text) { return *Ipv4Net::parse(text); }

std::vector<std::string> path_layout(const std::string& prefix) {
  return {prefix + "Unanswered HELLO Since: (No unanswered HELLO|" + kTimestampRe + " \\(" + kDurationRe + "\\))",
          prefix + "Last ACK Time: " + kTimestampRe + " \\(" + kDurationRe + " ago\\)",
          prefix + R"(Last ACK Source: 127\.0\.0\.1:\d+)",
          prefix + R"(Latencies: \d+\.\d{3}( ms, \d+\.\d{3})* ms)",
          prefix + R"(  Median Latency: \d+\.\d{3} ms)",
          prefix + lit("[Reachable: true]")};
}

TEST_F(Agents, WholeReportOfARunningAgent) {
  start("[controller]\nurl = \"http://127.0.0.1:9/api\"\ndisplay_login_email = \"alice@example.com\"\n", true);
  ASSERT_TRUE(a_ && b_);
  exchange_until_direct();

  // The office network, applied as a per-network step leaves it.
  AgentState state;
  state.ip.applied = net("10.0.0.1/24");
  EffectiveAccessRule out{Direction::OUT, net("10.0.0.1/32"), net("10.0.0.2/32"), pk(*b_),
                          velarix::network::Action::Allow};
  EffectiveAccessRuleList rules;
  rules.rules.emplace(EffectiveAccessRuleListEntryKey{out.direction, out.source, out.dest}, out);
  state.access_rules.applied = rules;
  state.routes.applied = velarix::network::EffectiveRoutingList{};
  state.forwardings.applied = velarix::network::EffectiveForwardingList{{net("10.8.0.0/16")}};
  HostnameList names;
  names.hostnames.emplace(Ipv4Addr(10, 0, 0, 1), "me");
  names.hostnames.emplace(Ipv4Addr(10, 0, 0, 2), "peer");
  state.hostnames.applied = names;
  const Url office = *Url::parse(kOfficeUrl);
  set_network(office, [&](Network& n) {
    n.name = "office";
    n.desired_state = state;
    n.health = NetworkHealth::ok();
  });
  ASSERT_TRUE(eventually([&] { return settled(); }, 10s));

  const auto v = velarix::VersionInfo::new_();
  const auto sp_key = harness_.super_peer().public_key().to_string();
  const auto sp_url = harness_.super_peer().url();
  const auto sp_port = std::to_string(sp_url.port());
  const auto id = a_->node()->opts().identity;
  const std::string path_re = R"(127\.0\.0\.1:\d+->127\.0\.0\.1:\d+)";
  const std::string sp_path_re = R"(127\.0\.0\.1:\d+->127\.0\.0\.1:)" + sp_port;

  std::vector<std::string> layout = {
      lit("Info:"),
      lit("  Version: " + v.version + " (" + v.full_commit() + ")"),
      lit("  Built: " + v.build_timestamp),
      lit("  Profile: " + v.profile()),
      lit("  Features: " + v.features),
      lit("  Agent Status: CONNECTED"),
      lit(""),
      lit("Config:"),
      lit("  Config Path: " + path_a_),
      lit("  Identity:"),
      lit("    Secret Key: ****"),
      lit("    Public Key: " + id.pk().to_string()),
      lit("    PoW: " + id.pow().to_string()),
      lit("  UDP:"),
      lit("    Addresses: 127.0.0.1"),
      lit("    Port: random"),
      lit("    Sockets: 1"),
      lit("  Arm Messages: true"),
      lit("  Max. Peers: 8192"),
      lit("  Min. PoW Difficulty: 4"),
      lit("  HELLO Timeout: 30s"),
      lit("  HELLO Max. Age: 1m"),
      lit("  Super Peers:"),
      lit("    " + sp_url.to_string()),
      lit("  Network MTU: 1232"),
      lit("  DNS: enabled"),
      lit("  Process UNITEs: true"),
      lit("  Housekeeping Interval: 200ms"),
      lit("  Enforce TCP: false"),
      lit("  TUN MTU: 1073"),
      lit("Time Synchronization:"),
      lit("  Deviation: Unable to determine (SNTP check failed)"),
      lit(""),
      lit("Controller:"),
      lit("  URL: http://127.0.0.1:9/api"),
      lit("  Auth URL: " + std::string(kDefaultAuthUrl)),
      lit("  Logged in as: alice@example.com"),
      lit("  HMAC Auth Shared Secret: None"),
      lit("  Connection Status: LoggedOut"),
      lit(""),
      lit("Default Route: " + sp_key),
      lit("Super Peers:"),
      lit("  " + sp_key + ":"),
      lit("    Address: 127.0.0.1:" + sp_port),
      lit("    Resolved Addresses:"),
      lit("      127.0.0.1:" + sp_port),
      lit("    TCP:"),
      lit("      Port: " + sp_port),
      lit("      Connection: Not present"),
      lit("    UDP:"),
      "      Best Path: " + sp_path_re,
      lit("      Paths:"),
      "        " + sp_path_re + ":",
  };
  const auto append = [&](const std::vector<std::string>& more) { layout.insert(layout.end(), more.begin(), more.end()); };
  append(path_layout("          "));
  append({
      lit("    [Reachable: true]"),
      lit("Node Peers:"),
      lit("  " + pk(*b_).to_string() + ":"),
      lit("    PoW State: Ok"),
      "    Created At: " + kTimestampRe + " \\(" + kDurationRe + " ago\\)",
      "    APP TX: " + kTimestampRe + " \\(" + kDurationRe + " ago\\)",
      "    APP RX: " + kTimestampRe + " \\(" + kDurationRe + " ago\\)",
      "    Best Direct Path: " + path_re,
      lit("    Direct Paths:"),
      "      " + path_re + ":",
  });
  append(path_layout("        "));
  append({
      lit("    Best Relay Path: " + sp_key),
      lit("    Relay Paths: None"),
      R"(    TX Short ID: [0-9a-f]{8})",
      R"(    RX Short ID: [0-9a-f]{8})",
      lit("    [Reachable: true]"),
      lit(""),
      lit("Networks:"),
      lit("  http://****:****@127.0.0.1:9/office.toml:"),
      lit("    Name: office"),
      lit("    Disabled: false"),
      lit("    Status: Ok"),
      lit("    IP: 10.0.0.1/24"),
      lit("    Access Rules:"),
      R"(      Type +Source +Destination +PubKey +Action *)",
      lit("      OUT  10.0.0.1/32        10.0.0.2/32        " + pk(*b_).to_string() + " ALLOW "),
      lit("    Routes:"),
      lit("      Empty"),
      lit("    Forwardings:"),
      lit("      10.8.0.0/16"),
      lit("    Hostnames:"),
      lit("      IP              Hostname"),
      lit("      10.0.0.1        me.velarix.internal"),
      lit("      10.0.0.2        peer.velarix.internal"),
  });
  expect_layout(report(*a_), layout);

  // With secrets only the masked values change.
  const auto open = report(*a_, true);
  EXPECT_NE(open.find("    Secret Key: " + id.sk().to_string() + "\n"), std::string::npos);
  EXPECT_NE(open.find("\n  " + std::string(kOfficeUrl) + ":\n"), std::string::npos);
}

TEST_F(Agents, NoNetworksThenAFailedRetrieval) {
  start("", false);
  ASSERT_TRUE(a_);
  ASSERT_TRUE(eventually([&] { return report(*a_).find("    [Reachable: true]\nNode Peers:\n") != std::string::npos; }));
  const auto empty = report(*a_);
  EXPECT_TRUE(empty.ends_with("    [Reachable: true]\nNode Peers:\n\nNetworks:\n")) << empty;

  // A retrieval that failed on a fresh network: its empty state applied again, the error as its health.
  const std::string error = "Too many redirects (max 5): " + std::string(kOfficeUrl);
  set_network(*Url::parse(kOfficeUrl), [&](Network& n) { n.health = NetworkHealth::retrieve_config_error(error); });
  const auto text = report(*a_);
  EXPECT_TRUE(text.ends_with("\n\nNetworks:\n"
                             "  http://****:****@127.0.0.1:9/office.toml:\n"
                             "    Name: None\n"
                             "    Disabled: false\n"
                             "    Status: RetrieveConfigError(\"Too many redirects (max 5): "
                             "http://****:****@127.0.0.1:9/office.toml\")\n"
                             "    IP: None\n"
                             "    Access Rules:\n      None\n"
                             "    Routes:\n      None\n"
                             "    Forwardings:\n      None\n"
                             "    Hostnames:\n      None\n"))
      << text;
  EXPECT_EQ(text.find("alice:pw"), std::string::npos);
  EXPECT_NE(report(*a_, true).find("RetrieveConfigError(\"" + error + "\")"), std::string::npos);

  // A shut-down agent no longer reports itself connected.
  block_on(rt_, a_->shutdown());
  const auto down = report(*a_);
  EXPECT_NE(down.find("  Agent Status: DISCONNECTED\n"), std::string::npos);
  EXPECT_TRUE(down.ends_with("Networks:\n  Information only available when agent is UP\n")) << down;
}

// Counts the payloads agent B's node hands on; ends with the runtime.
asio::awaitable<void> count_received(std::shared_ptr<NodeReceiveChannel> channel, std::atomic<std::uint64_t>* count) {
  while (channel->is_open()) {
    auto got = co_await channel->receive();
    if (got) ++*count;
  }
}

TEST_F(Agents, GatheringNeverHoldsUpThePayloads) {
  start("", true);
  ASSERT_TRUE(a_ && b_);
  exchange_until_direct();

  // Lives as long as the runtime, which the counter outlives.
  static std::atomic<std::uint64_t> received{0};
  rt_.spawn(count_received(b_->inner()->node_receiver, &received));
  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> sent{0};
  std::thread sender([&] {
    while (sending) sent += send(*a_, *b_) ? 1 : 0;
  });

  // Status after status of both ends while the payloads flow.
  const auto before = received.load();
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(report(*a_).empty());
    ASSERT_FALSE(report(*b_).empty());
  }
  EXPECT_TRUE(eventually([&] { return received.load() > before + 100; }));

  // A per-network step holds the state: the status waits, the payloads do not.
  velarix::test::HeldState step(rt_, a_->inner());
  ASSERT_TRUE(eventually([&] { return step.locked(); }));
  auto pending = std::async(std::launch::async, [&] { return report(*a_); });
  ASSERT_TRUE(eventually([&] { return a_->inner()->state_lock.waiting() >= 1; })) << "the status waits for the lock";
  const auto during = received.load();
  EXPECT_TRUE(eventually([&] { return received.load() > during + 100; })) << "payloads flow while the status waits";
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  step.release();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_NE(pending.get().find("  Agent Status: CONNECTED\n"), std::string::npos);

  sending = false;
  sender.join();
  EXPECT_GT(sent.load(), 200u);
}

}  // namespace
