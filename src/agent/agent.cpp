/*
 * Starts the agent, watches its long-running tasks and shuts it down. `Agent::start` first claims
 * the node's identity, then reads settings from the environment, binds the node and packs
 * everything the tasks share into one `AgentInner` held by shared pointer. The node and
 * housekeeping runners run in a task set that `monitor` drains, cancelling the shared token as
 * soon as any of them ends. `shutdown` cancels that token, resets every network's desired state
 * under the state lock, and only then releases the identity claim.
 */
#include "agent/agent.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/env_settings.h"
#include "agent/node_settings.h"
#include "agent/status_format.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/task_set.h"

namespace velarix::agent {

namespace asio = boost::asio;
using p2p::util::CancellationToken;

// Holds the set by shared pointer, so the set lives as long as this detached task does. A task
// that ends without error only cancels the token, once, and the loop keeps draining. The first
// failure cancels it and ends the loop.
asio::awaitable<void> monitor(std::shared_ptr<p2p::util::TaskSet> tasks, CancellationToken token) {
  for (;;) {
    auto next = co_await tasks->join_next();
    // An empty result means no further task will come from the set, so the monitor ends without
    // touching the token.
    if (!next) {
      log::trace("Monitoring task cancelled.");
      co_return;
    }
    if (*next) {
      if (!token.is_cancelled()) {
        log::trace("Task prematurely finished. Cancel token.");
        token.cancel();
      }
      continue;
    }
    log::error("Task failed. Cancel token: {}", masked(next->error().text));
    token.cancel();
    log::trace("Monitoring task cancelled.");
    co_return;  // dropping the set aborts what is left
  }
}


namespace {

// This node's identity for this agent alone. A name bound that nobody listens
// on yet may be an agent starting at this instant: it is asked again for a
// moment before it no longer counts.
asio::awaitable<std::expected<IdentityClaim, Error>> claim_identity(const p2p::PubKey& pk) {
  // Up to nine 10 ms pauses between tries. Only the tenth try passes true to `acquire`.
  constexpr int kSettleAttempts = 10;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    auto claim = IdentityClaim::acquire(pk, attempt == kSettleAttempts);
    if (claim) co_return std::move(*claim);
    // Any refusal other than a settling holder ends at once as IdentityInUse.
    if (claim.error().kind != IdentityHolder::Kind::Settling) {
      Error refused{ErrorKind::IdentityInUse, claim.error().describe(pk)};
      log::error("{}", refused.message());
      co_return std::unexpected(std::move(refused));
    }
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

bool is_velarix_control_packet(std::span<const std::uint8_t> p) noexcept {
  // Needs a full IPv4 header, a UDP header and four payload bytes. For example, an IHL of 5 gives
  // a 20-byte header, so at least 32 bytes are needed.
  if (p.size() < 20) return false;
  if ((p[0] >> 4) != 4) return false;
  const std::size_t ihl = p[0] & 0x0F;
  if (ihl < 5) return false;
  const std::size_t header = ihl * 4;
  if (p.size() < header) return false;
  // Protocol 17 is UDP; the four bytes checked lie just past the 8-byte UDP header.
  if (p[9] != 17 || p.size() < header + 12) return false;
  return p[header + 8] == 0x1E && p[header + 9] == 0x3F && p[header + 10] == 0x50 && p[header + 11] == 0x01;
}

asio::awaitable<std::expected<Agent, Error>> Agent::start(AgentConfig config, std::string config_path,
                                                          PlatformDependent platform, AgentTimings timings) {
  log::info("Start agent.");
  // Before the node binds: a second agent must not take a single datagram of the first's.
  auto claim = co_await claim_identity(config.identity.pk());
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // Only a configuration with no `super_peers` at all logs this. An empty list counts as present.
  if (!config.super_peers) {
    // Without a word, a misplaced `super_peers` line would send the node to these.
    std::string addrs;
    for (const auto& sp : p2p::super_peers_default()) addrs += (addrs.empty() ? "" : ", ") + sp.addr();
    log::info("The configuration has no super_peers: using the built-in super peers {}", addrs);
  }
  CancellationToken token;
  auto executor = co_await asio::this_coro::executor;

  // Every environment setting is read once here, so later changes to the environment do not reach
  // this agent.
  const auto settings = NodeSettings::from_env();
  const auto recv_buf_cap = env::kRecvBufCap.read();
  const auto process_unites = env::kProcessUnites.read();
  const auto housekeeping_interval = env::kHousekeepingInterval.read();
  const auto enforce_tcp = env::kEnforceTcp.read();

  auto node_channel = std::make_shared<NodeReceiveChannel>(recv_buf_cap);
  DropLog dropped_packets_log(executor);
  auto sink = std::make_shared<ChannelSink>(node_channel, dropped_packets_log);

  auto udp_addrs = p2p::util::parse_udp_addrs(settings.udp_addrs);
  // A bad address fails the start, but the identity claim taken above is dropped along with
  // `claim` on return.
  if (!udp_addrs) {
    co_return std::unexpected(Error{ErrorKind::ConfigParse, "Invalid udp addresses: " + udp_addrs.error()});
  }
  auto opts = settings.builder(config, std::move(*udp_addrs))
                  .udp_port(p2p::util::parse_udp_port(settings.udp_port))
                  .process_unites(process_unites)
                  .housekeeping_interval(housekeeping_interval)
                  .message_sink(sink)
                  .enforce_tcp(enforce_tcp)
                  .build();
  if (!opts) {
    co_return std::unexpected(Error{ErrorKind::ConfigParse, "Failed to build node opts: " + opts.error().message()});
  }
  auto node = co_await p2p::Node::bind(std::move(*opts));
  if (!node) {
    log::warn("Failed to bind node: {}", masked(node.error().message()));
    co_return std::unexpected(Error{ErrorKind::NodeError, node.error().message()});
  }

  const auto channel_cap = env::kChannelCap.read();
  auto c2d = std::make_shared<C2dChannel>(channel_cap);

  AgentConfig state_config = config;
  NetworkMap file_networks = file_view(config.network);
  if (state_config.controller) {
    auto& c = *state_config.controller;
    // A controller lacking either the login email or the shared secret starts out LoggedOut; one
    // with both starts Initializing.
    c.connection_status.kind = (!c.display_login_email || !c.shared_secret)
                                   ? ControllerConnectionStatus::Kind::LoggedOut
                                   : ControllerConnectionStatus::Kind::Initializing;
    c.connection_status.message.clear();
  }
  const std::uint16_t mtu = config.mtu ? *config.mtu : AgentConfig::default_mtu();
  // DNS is turned off only when the `dns` table exists and `disabled` is set to true; otherwise an
  // `AgentDns` is made.
  const bool dns_disabled = config.dns && config.dns->disabled && *config.dns->disabled;

  auto shared_platform = std::make_shared<PlatformDependent>(std::move(platform));
  auto inner = std::shared_ptr<AgentInner>(new AgentInner{
      .cancellation_token = token,
      .node = std::move(*node),
      .node_receiver = node_channel,
      .netif = AgentNetif(shared_platform),
      .dns = dns_disabled ? nullptr : std::make_unique<AgentDns>(),
      .tx_trie = {},
      .rx_trie = {},
      .c2d_sender = c2d,
      .c2d_receiver = c2d,
      .config_path = std::move(config_path),
      .platform = shared_platform,
      .http_client = HttpClient::create(),
      .state_lock = {},
      .state = State{.config = std::move(state_config),
                     .update_available = {},
                     .ui_version = {},
                     .last_network_change = {},
                     .login = {},
                     .time_deviation = {},
                     .file_networks = std::move(file_networks)},
      .mtu = mtu,
      .executor = executor,
      .own_pk = config.identity.pk(),
      .timings = timings,
      .dropped_packets_log = std::move(dropped_packets_log),
      .document_log = {},
      .identity_claim = std::move(*claim),
  });

  // The runners run on the agent's executor and share `inner` and `token` with `monitor`.
  auto tasks = std::make_shared<p2p::util::TaskSet>(executor);
  tasks->spawn(AgentInner::node_runner(inner, token));
  tasks->spawn(AgentInner::housekeeping_runner(inner, token));
  // Logs this unless `update_check` is explicitly false; no update task is ever started.
  if (!(config.update_check && !*config.update_check)) log::debug("Update check is not available on this platform");
  p2p::util::spawn_detached(executor, monitor(tasks, token));
  log::info("Agent started.");
  co_return Agent(std::move(inner));
}

Agent::~Agent() {
  // A moved-from Agent has no `inner_` and logs nothing.
  if (inner_) log::trace("Drop agent.");
}

asio::awaitable<void> Agent::cancelled() const { co_await inner_->cancellation_token.cancelled(); }

asio::awaitable<void> Agent::shutdown() const {
  // A host that shuts down twice (on a signal, then on its way out) would have it said twice;
  // the steps are repeated, and change nothing.
  const bool first = !inner_->shut_down.exchange(true);
  if (first) {
    log::info("Shutdown agent.");
    log::trace("Cancel agent token");
  } else {
    log::debug("Shutdown agent: it is shut down already");
  }
  inner_->cancellation_token.cancel();
  auto guard = co_await inner_->state_lock.write();
  auto& networks = inner_->state.config.network;
  // Copies the keys first and looks each one up again, so no iterator into `networks` is held
  // while `apply_desired_state` is given the map.
  std::vector<Url> urls;
  urls.reserve(networks.size());
  for (const auto& [url, net] : networks) urls.push_back(url);
  for (const auto& url : urls) {
    auto it = networks.find(url);
    // An empty `AgentState` as the desired state is what tears a network down.
    if (it != networks.end()) it->second.desired_state = network::AgentState{};
    AgentInner::apply_desired_state(inner_, url, networks);
  }
  // The state lock is released before the claim, so the identity is freed only after every network
  // has been told to stop.
  guard.unlock();
  inner_->identity_claim.release();
  if (first) log::info("Agent shut down.");
}

}  // namespace velarix::agent
