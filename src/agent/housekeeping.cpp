// The housekeeping runner: every ten seconds it brings the controller's
// networks in line, retrieves and applies every network's configuration,
// tells the host what changed and uploads the metrics.


#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "agent/housekeeping_schedule.h"
#include "agent/inner.h"
#include "agent/read_apart.h"
#include "agent/status_format.h"
#include "controller/client.h"
#include "network/config/tables.h"
#include "util/log.h"
#include "util/span.h"

namespace velarix::agent {

namespace asio = boost::asio;
using network::NetworkHealth;
using p2p::util::CancellationToken;
using Clock = std::chrono::steady_clock;

namespace {

// Renders an optional name as Some("…") or None for trace lines; only called when trace is on.
std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(" + network::debug_quoted(*name) + ")" : std::string("None");
}

// Does nothing when the configuration has no controller section.
void set_connection_status(State& state, ControllerConnectionStatus::Kind kind, std::string message = {}) {
  if (state.config.controller) state.config.controller->connection_status = {kind, std::move(message)};
}

// What the count of held-back lines about a network's document calls them.
constexpr std::string_view kDocument = "the network document";

// The keys of the controller's answer that no record knows, once per version
// of the answer and within the answer's budget of lines.
void note_controller_answer(AgentInner& inner, const network::DocumentNotes& notes) {
  State& state = inner.state;
  log::Span span(spdlog::level::info, "controller_networks");
  // Runs before the version check, so a count from an ended window still comes out on ticks where
  // the answer is unchanged.
  DocumentLog::write_held_back(state.controller_answer_budget, "the controller's answer");
  // The version is recorded before warning, so each version of the answer warns at most once.
  if (state.controller_answer_version == notes.version) return;
  state.controller_answer_version = notes.version;
  notes.unknown_keys.warn("the controller's answer",
                          inner.document_log.warnings(state.controller_answer_budget, "the controller's answer"));
}

// Policies and routes that name a group no node carries are accepted, and
// allow nothing to anybody: a misspelt or mis-cased name cuts nodes off without
// a word. Said once per version of the document, within its budget of lines.
void warn_groups_no_node_carries(AgentInner& inner, network::Network& net, const network::NetworkConfig& config) {
  // more receives how many entries exceed kMaxLines; they get one summary line instead of a line
  // each.
  std::size_t more = 0;
  for (const auto& text : config.groups_no_node_carries(network::UnknownKeyList::kMaxLines, &more)) {
    inner.document_log.write(net.notes_budget, kDocument, spdlog::level::warn, [&] { log::warn("{}", text); });
  }
  if (more > 0) {
    inner.document_log.write(net.notes_budget, kDocument, spdlog::level::warn, [&] {
      log::warn("{} more policy and route fields name groups no node carries", more);
    });
  }
}

}  // namespace

// The own IP is set only when the configuration assigns one to own_pk, with the network's prefix
// length. A failure in the rule or route lists returns the error with no partial state. Hostnames
// are filled only when with_hostnames is set; forwardings are always filled.
std::expected<network::AgentState, network::ConfigError> desired_state_for(const network::NetworkConfig& config,
                                                                          const p2p::PubKey& own_pk,
                                                                          bool with_hostnames) {
  network::AgentState state;
  const auto own_ip = config.ip(own_pk);
  if (own_ip) state.ip.applied = network::Ipv4Net(*own_ip, config.network.prefix_len());
  auto rules = config.effective_access_rule_list(own_pk);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto routes = config.effective_routing_list(own_pk);
  if (!routes) return std::unexpected(std::move(routes.error()));
  if (with_hostnames) state.hostnames.applied = config.hostnames(own_pk);
  state.forwardings.applied = config.effective_forwarding_list(own_pk);
  state.access_rules.applied = std::move(*rules);
  state.routes.applied = std::move(*routes);
  return state;
}

std::expected<ControllerNetworks, Error> controller_networks_from(network::MultiNetworkConfig answer) {
  ControllerNetworks networks;
  for (auto& config : answer.network) {
    if (!config.id) {
      log::trace("Network config missing id");
      return std::unexpected(Error{ErrorKind::ConfigParse, "Network config missing id"});
    }
    auto url = Url::parse("controller://" + config.id->to_string());
    if (!url) {
      log::trace("Failed to parse network URL: {}", url.error());
      return std::unexpected(Error{ErrorKind::ConfigParse, "Failed to parse network URL: " + url.error()});
    }
    if (log::enabled(spdlog::level::trace)) {
      log::trace("Network: {} (subnet: {}) -> {}", debug_name(config.name), config.network.to_string(),
                 masked(*url));
    }
    networks.insert_or_assign(std::move(*url), std::move(config));
  }
  log::trace("Successfully processed {} controller networks", networks.size());
  return networks;
}

asio::awaitable<std::expected<ControllerReply, Error>> AgentInner::get_controller_networks(
    std::string shared_secret) const {
  log::trace("Starting to fetch controller networks");
  // Reloads the agent configuration from disk on each call, through read_apart, with unknown keys
  // ignored.
  auto config = co_await read_apart([this] { return AgentConfig::load(config_path, UnknownKeys::Ignore); });
  if (!config) {
    log::trace("Failed to load agent config from: {}: {}", network::debug_quoted(config_path),
               masked(config.error().message()));
    co_return std::unexpected(Error{ErrorKind::ConfigParse, "Failed to load agent config: " + config.error().message()});
  }
  // Falls back to kDefaultControllerUrl when no controller URL is configured.
  const std::string base_url =
      config->controller && config->controller->url ? *config->controller->url : std::string(kDefaultControllerUrl);
  log::trace("Found shared_secret, controller URL: {}", masked_url(base_url));
  log::trace("Creating controller client with HMAC authentication");
  controller::ControllerClient client{
      .auth = controller::ControllerAuth::hmac(std::move(shared_secret)),
      .base_url = base_url,
      .node_pk = own_pk,
      .timeout = timings.controller_timeout,
      .stop = cancellation_token,
  };
  log::trace("Controller client created, requesting networks config");
  auto answer = co_await client.get_networks_config_toml();
  if (!answer) {
    log::trace("Failed to get networks config TOML: {}", masked(answer.error().message()));
    // A refusal says this node is no longer accepted: its networks go, as
    // with an answer that lists none. Any other failure is no answer.
    using Kind = controller::Error::Kind;
    const Kind kind = answer.error().kind();
    // For example, a 403 gives answered=true with no networks, and housekeeping then removes every
    // controller network. A timeout gives answered=false and keeps them.
    const bool refused = kind == Kind::Unauthorized || kind == Kind::Forbidden;
    co_return ControllerReply{.networks = {}, .notes = {}, .answered = refused, .failure = answer.error().message()};
  }
  log::trace("get_networks_config_toml response: {} networks", answer->config.network.size());
  auto networks = controller_networks_from(std::move(answer->config));
  if (!networks) co_return std::unexpected(std::move(networks.error()));
  log::trace("Finished fetching controller networks: {} networks found", networks->size());
  co_return ControllerReply{.networks = std::move(*networks), .notes = std::move(answer->notes), .answered = true,
                            .failure = {}};
}

asio::awaitable<std::expected<RetrievedConfig, Error>> AgentInner::retrieve_network_config(
    const std::string& config_url, const ControllerNetworks* controller_networks, Clock::time_point deadline) const {
  log::trace("Retrieving network config from: {}", masked_url(config_url));
  const std::string_view text(config_url);
  if (text.size() >= 13 && text.starts_with("controller://")) {
    auto url = Url::parse(text);
    if (controller_networks && url) {
      if (auto it = controller_networks->find(*url); it != controller_networks->end()) {
        log::trace("Retrieved controller network config directly from cache");
        // The answer's version; the caller holds the state lock.
        co_return RetrievedConfig{it->second, {state.controller_answer_version.value_or(0), {}}};
      }
    }
    co_return std::unexpected(Error{ErrorKind::ConfigParse, "Controller network not found in cache: " + config_url});
  }
  std::expected<MappedBuffer, Error> body;
  if (text.starts_with("http://") || text.starts_with("https://")) {
    body = co_await fetch_with_redirects(config_url, deadline);
  } else if (text.starts_with("file://")) {
    body = read_file_url(config_url);
  } else {
    co_return std::unexpected(Error{ErrorKind::ConfigParse, "Unsupported URL scheme: " + config_url});
  }
  if (!body) co_return std::unexpected(std::move(body.error()));
  network::DocumentNotes notes;
  // Parsing runs through read_apart and fills notes with the document's version and unknown keys.
  auto config = co_await read_apart([&] { return network::NetworkConfig::try_from(body->view(), &notes); });
  if (!config) co_return std::unexpected(Error{ErrorKind::NetworkError, config.error().message()});
  co_return RetrievedConfig{std::move(*config), std::move(notes)};
}

// Holds the state's write lock for this network's whole turn, retrieval included. The runner calls
// it for one network after another.
asio::awaitable<void> AgentInner::housekeeping_network(std::shared_ptr<AgentInner> inner, Url url,
                                                       const ControllerNetworks* controller_networks) {
  auto guard = co_await inner->state_lock.write();
  // After a shut-down withdrew every network, a tick still under way must not
  // put one back.
  if (inner->cancellation_token.is_cancelled()) co_return;
  auto& networks = inner->state.config.network;
  auto it = networks.find(url);
  // The network may have been removed since the caller took its snapshot of URLs.
  if (it == networks.end()) co_return;
  network::Network& net = it->second;
  const bool disabled = net.disabled;
  // Runs before retrieval, so a held-back count comes out even on ticks that say nothing new.
  DocumentLog::write_held_back(net.notes_budget, kDocument);

  // The same deadline bounds the HTTP request and is checked again after it.
  const auto deadline = Clock::now() + kRetrieveConfigTimeout;
  auto retrieved = co_await inner->retrieve_network_config(net.config_url, controller_networks, deadline);
  // Shut down meanwhile: the retrieval ended on the agent's token, and the
  // shut-down waiting for this lock withdraws the network anyway.
  if (inner->cancellation_token.is_cancelled()) co_return;

  std::optional<NetworkHealth> health;  // undecided until after the apply
  bool save = false;
  // Checked before the result: a retrieval that succeeded after the deadline is treated as a
  // timeout.
  if (Clock::now() > deadline) {
    // Whatever arrived after the limit is not used.
    const std::string message = fmt::format("Timeout of {} ms exceeded while attempting to retrieve network config",
                                            kRetrieveConfigTimeout.count());
    log::warn("{}", message);
    // A disabled network reports disabled health instead of an error.
    if (disabled) {
      log::trace("Ignoring config timeout for disabled network");
      health = NetworkHealth::disabled();
    } else {
      health = NetworkHealth::retrieve_config_error(message);
    }
  } else if (!retrieved) {
    const std::string message = retrieved.error().message();
    log::warn("Failed to retrieve network config: {}", masked(message));
    if (disabled) {
      log::trace("Ignoring config error for disabled network");
      health = NetworkHealth::disabled();
    } else {
      health = NetworkHealth::retrieve_config_error(message);
    }
  } else {
    const network::NetworkConfig& config = retrieved->config;
    log::trace("Network config retrieved successfully");
    // What is said about a document is said once per version of it, not at
    // every tick, and within the network's budget of lines (a server may
    // change its document at every tick); a disabled network says nothing
    // until it is enabled.
    const bool new_version = !disabled && net.noted_version != retrieved->notes.version;
    if (new_version) {
      net.noted_version = retrieved->notes.version;
      retrieved->notes.unknown_keys.warn(kDocument, inner->document_log.warnings(net.notes_budget, kDocument));
    }
    // A name change is saved to the configuration; the name is taken over even for a disabled
    // network.
    if (net.name != config.name) {
      if (log::enabled(spdlog::level::trace)) {
        log::trace("Network name changed from '{}' to '{}'", debug_name(net.name), debug_name(config.name));
      }
      save = true;
    }
    net.name = config.name;
    if (disabled) {
      log::trace("Network is disabled. We need to teardown everything.");
      // An empty desired state makes the apply below withdraw everything this network applied.
      net.desired_state = network::AgentState{};
      health = NetworkHealth::disabled();
    } else if (!config.node.contains(inner->own_pk)) {
      log::trace("I'm not member of this network.");
      if (new_version) {
        inner->document_log.write(net.notes_budget, kDocument, spdlog::level::info, [&] {
          log::info("This node is not a member of this network: no node entry has its public key {}",
                    inner->own_pk.to_string());
        });
      }
      net.desired_state = network::AgentState{};
      health = NetworkHealth::not_a_member_error();
    } else if (auto desired = desired_state_for(config, inner->own_pk, inner->dns != nullptr)) {
      net.desired_state = std::move(*desired);
      const auto& forwardings = net.desired_state.forwardings.applied;
      if (new_version && forwardings && !forwardings->empty()) {
        inner->document_log.write(net.notes_budget, kDocument, spdlog::level::warn, [] {
          log::warn("We're configured as a gateway. Forwarding is not supported on this platform.");
        });
      }
      if (new_version) warn_groups_no_node_carries(*inner, net, config);
    } else {
      // A configuration the lists cannot be built from is unusable like any
      // other: the previous desired state stays.
      const Error e{ErrorKind::NetworkError, desired.error().message()};
      log::warn("Failed to derive the desired network state: {}", masked(e.message()));
      health = NetworkHealth::retrieve_config_error(e.message());
    }
  }

  // Runs on every path, including failed retrievals, where the desired state is unchanged.
  AgentInner::apply_desired_state(inner, url, networks);

  // apply_desired_state receives the whole map, so the entry is looked up again rather than
  // reused.
  if (it = networks.find(url); it != networks.end()) {
    auto& n = it->second;
    if (health) {
      n.health = std::move(*health);
    } else {
      // With no health decided above: ok when the apply brought the current state to the desired
      // one, pending otherwise.
      n.health = n.current_state == n.desired_state ? NetworkHealth::ok() : NetworkHealth::pending();
    }
  }
  if (save) {
    // A failed save is only logged; the tick goes on.
    if (auto saved = co_await inner->state.save_config(inner->config_path, &inner->cancellation_token); !saved) {
      log::warn("Failed to save config after housekeeping: {}", masked(saved.error().message()));
    }
  }
}

// No SNTP exists here: both trace lines are always written, and the deviation is always cleared.
asio::awaitable<void> AgentInner::check_and_update_time_deviation() {
  log::trace("SNTP synchronization not supported on this platform");
  log::trace("SNTP synchronization failed, unable to determine time deviation");
  auto guard = co_await state_lock.write();
  state.time_deviation.reset();
}

// The order matters: emptying the desired state and applying it must come before erase, or the
// network's rules would stay in the tries.
void AgentInner::remove_network(const std::shared_ptr<AgentInner>& inner, const Url& url, NetworkMap& networks) {
  auto it = networks.find(url);
  if (it == networks.end()) return;
  // Withdraw what it applied first: its rules must not outlive it in the tries.
  it->second.desired_state = network::AgentState{};
  apply_desired_state(inner, url, networks);
  networks.erase(url);
}

asio::awaitable<void> AgentInner::housekeeping(std::shared_ptr<AgentInner> inner) {
  // Writes the overall held-back count for documents at the start of each tick.
  inner->document_log.write_held_back();
  co_await take_up_config_file(inner);
  std::optional<std::string> shared_secret;
  std::optional<std::string> ui_version;
  {
    // Copies the secret and UI version under a read lock that is released before any network
    // request.
    auto guard = co_await inner->state_lock.read();
    const auto& c = inner->state.config.controller;
    if (c && c->shared_secret) shared_secret = *c->shared_secret;
    ui_version = inner->state.ui_version;
  }

  // Controller-managed networks follow the controller only when it answered
  // (or when there is no secret: logged out); an answer without a network, or
  // a refusal of this node (401, 403), revokes them all. Any other failed
  // request keeps them, so an outage does not wipe the memberships.
  ControllerNetworks controller_networks;
  bool reconcile = false;
  using Status = ControllerConnectionStatus::Kind;
  // Logged out: reconcile runs with an empty map, which removes every controller network.
  if (!shared_secret) {
    auto guard = co_await inner->state_lock.write();
    set_connection_status(inner->state, Status::LoggedOut);
    inner->state.controller_answer_version.reset();
    inner->state.controller_failure.clear();
    reconcile = true;
  } else {
    // The request runs without the state lock; the write lock is taken only for the result.
    auto answer = co_await inner->get_controller_networks(*shared_secret);
    auto guard = co_await inner->state_lock.write();
    // Why there are no networks from it, in the status and, when new, in a WARN.
    std::string failure;
    if (!answer) {
      log::trace("Failed to get controller networks: {}, keeping the controller networks",
                 masked(answer.error().message()));
      failure = answer.error().message();
      set_connection_status(inner->state, Status::Err, failure);
    } else if (!answer->answered) {
      // No answer keeps them.
      failure = "Failed to fetch networks from controller: " + answer->failure;
      set_connection_status(inner->state, Status::Err, failure);
    } else {
      ControllerReply& reply = *answer;
      if (reply.notes) note_controller_answer(*inner, *reply.notes);
      reconcile = true;  // an answer without a network (or a refusal) revokes them
      // An empty list still sets reconcile, so every controller network is removed; the status
      // shows Err.
      if (reply.networks.empty()) {
        if (!reply.failure.empty()) failure = "Failed to fetch networks from controller: " + reply.failure;
        set_connection_status(inner->state, Status::Err,
                              failure.empty() ? std::string("Failed to fetch networks from controller") : failure);
      } else {
        controller_networks = std::move(reply.networks);
        set_connection_status(inner->state, Status::Ok);
      }
    }
    // Warns only when the failure text changes. A persisting failure warns once, and an empty text
    // clears it without a line.
    if (failure != inner->state.controller_failure) {
      if (!failure.empty()) log::warn("{}", masked(failure));
      inner->state.controller_failure = std::move(failure);
    }
  }

  {
    log::trace("Locking state for synchronization");
    auto guard = co_await inner->state_lock.write();
    auto& networks = inner->state.config.network;
    bool changed = false;
    if (reconcile) {
      // A new entry has only its URL and name; the per-network pass later in this tick retrieves
      // and applies its configuration.
      for (const auto& [url, config] : controller_networks) {
        if (networks.contains(url)) continue;
        log::trace("Adding new controller network: {}", masked(url));
        network::Network net;
        net.config_url = url.as_str();
        net.name = config.name;
        networks.emplace(url, std::move(net));
        changed = true;
      }
      // URLs are collected first because remove_network erases entries from the map being
      // iterated.
      std::vector<Url> managed;
      for (const auto& [url, net] : networks) {
        // A network counts as controller-managed by its URL scheme alone.
        if (url.scheme() == "controller") managed.push_back(url);
      }
      for (const auto& url : managed) {
        if (controller_networks.contains(url)) continue;
        log::trace("Removing controller network that no longer exists: {}", masked(url));
        remove_network(inner, url, networks);
        changed = true;
      }
    }
    // Saved only when networks were added or removed.
    if (changed) {
      if (auto saved = co_await inner->state.save_config(inner->config_path, &inner->cancellation_token); !saved) {
        log::warn("Failed to save config after controller network sync: {}", masked(saved.error().message()));
      }
    }
  }

  // A snapshot of URLs; the lock is released and taken again for each network, which may have gone
  // in between.
  std::vector<Url> urls;
  {
    auto guard = co_await inner->state_lock.read();
    urls.reserve(inner->state.config.network.size());
    for (const auto& [url, net] : inner->state.config.network) urls.push_back(url);
  }
  log::trace("Got network keys");
  log::trace("Running housekeeping for each network");
  for (const auto& url : urls) {
    log::Span span(spdlog::level::info, "housekeeping_network", log::field("network", masked(url)));
    co_await housekeeping_network(inner, url, &controller_networks);
  }
  log::trace("Finished housekeeping");
  // After a shut-down, change notification, time check and metrics are all skipped.
  if (inner->cancellation_token.is_cancelled()) co_return;  // shut down meanwhile: nothing left to report

  co_await inner->notify_on_network_change();
  co_await inner->check_and_update_time_deviation();
  // Metrics are sent only when a shared secret is configured.
  if (shared_secret) co_await inner->send_metrics(*shared_secret, ui_version);
}

asio::awaitable<void> AgentInner::housekeeping_runner(std::shared_ptr<AgentInner> inner, CancellationToken token) {
  // With housekeeping off, the runner only waits for cancellation.
  if (!inner->timings.housekeeping) {
    co_await token.cancelled();
    log::trace("Housekeeping runner cancelled");
    log::trace("Housekeeping runner finished");
    co_return;
  }
  // A failing tick is logged and the schedule goes on. operation_aborted is rethrown so that it
  // ends the runner.
  auto tick = [&inner]() -> asio::awaitable<void> {
    try {
      co_await housekeeping(inner);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the runner is being aborted
      log::error("Error in housekeeping: {}", masked(e.what()));
    } catch (const std::exception& e) {
      log::error("Error in housekeeping: {}", masked(e.what()));
    }
  };
  // Each tick runs housekeeping once, at the configured period, until the token is cancelled.
  co_await run_on_schedule<Clock>(token, inner->timings.housekeeping_period, tick);
}

}  // namespace velarix::agent
