// Housekeeping: the runner, one pass, and the upkeep of bindings, node peers,
// super peers, the default route and the send handles.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/crypto.h"
#include "node/inner.h"
#include "node/send_handle.h"
#include "util/join_all.h"
#include "util/log.h"
#include "util/net.h"
#include "util/runtime.h"
#include "util/span.h"

namespace velarix::p2p {

namespace {

// True when any binding's local address is the same socket address as local, as compared by
// util::net::same_socket_addr.
bool has_binding_for(const UdpBindings& bindings, const UdpEndpoint& local) {
  return std::any_of(bindings.begin(), bindings.end(),
                     [&](const auto& b) { return util::net::same_socket_addr(b->local_addr(), local); });
}

// Takes a dropped binding's socket out of its port's reuse group at once, so that
// the kernel stops handing it datagrams that no reader will read. The descriptor
// stays valid (it now names an unbound socket) for any sender still holding it.
void retire_socket(UdpBinding& binding) {
  // A descriptor that is already closed leaves nothing to retire.
  const int fd = binding.socket()->native_handle();
  if (fd < 0) return;
  // The new unbound socket takes the binding's address family. If creating it fails, the old
  // socket stays in the reuse group.
  const int fresh = ::socket(binding.local_addr().address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fresh < 0) return;
  ::dup2(fresh, fd);
  ::close(fresh);
}

}  // namespace

// Runs passes at a fixed rate, starting with one pass at once. Because next grows by the interval
// and does not restart from the end of a pass, a pass that overruns leaves expiries in the past,
// and the runner catches up with passes back to back: with an interval of 1000 ms, a pass of 2500
// ms is followed at once by two more.
boost::asio::awaitable<void> NodeInner::housekeeping_runner(std::shared_ptr<NodeInner> node,
                                                            util::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // A configured interval of 0 is raised to 1 ms, so the loop never spins without waiting.
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(1, node->opts().housekeeping_interval));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (token.is_cancelled()) {
      log::trace("Housekeeping cancelled");
      break;
    }
    timer.expires_at(next);
    // Races the cancellation token against the timer. Index 0 of the result means the token won.
    auto r = co_await (token.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                       timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // The token is tested again because the timer can win even when cancellation arrived in the
    // same turn.
    if (r.index() == 0 || token.is_cancelled()) {
      log::trace("Housekeeping cancelled");
      break;
    }
    auto pass = co_await node->housekeeping();
    // A failed pass is only logged; the runner goes on to the next interval.
    if (!pass) log::error("Error in housekeeping: {}", pass.error().message());
    next += interval;
  }
  log::trace("Housekeeping runner stopped");
}

// Stale peers are dropped first, so they get no HELLOs in this pass. Bindings are updated before
// the address candidates are gathered and before the peers are greeted, so new paths are built on
// current sockets. A failure of my_addrs, of the bindings or of the candidates ends the pass
// before any HELLO is sent.
boost::asio::awaitable<std::expected<void, Error>> NodeInner::housekeeping() {
  log::Span span(spdlog::level::info, "housekeeping");
  log::trace("Start housekeeping");
  remove_stale_peers_housekeeping();
  auto addrs = my_addrs();
  if (!addrs) co_return std::unexpected(addrs.error());
  std::vector<boost::asio::ip::address> ips;
  ips.reserve(addrs->size());
  for (const auto& [name, ip] : *addrs) ips.push_back(ip);
  // The tunnel's own addresses carry the overlay; the overlay cannot run over them (a HELLO from
  // one leaves through the underlay, and its answer has no way back).
  const auto underlay = util::net::outside_of(ips, *overlay_networks());
  // Bindings are made on underlay addresses only, never on overlay ones.
  if (auto r = udp_bindings_housekeeping(underlay); !r) co_return r;
  auto candidates = my_endpoint_candidates(ips);
  if (!candidates) co_return std::unexpected(candidates.error());

  // Every super peer side by side, and the node peers one after another beside them: a super
  // peer whose name is slow to resolve delays neither the HELLOs to the others nor the node peers.
  const auto peers = peers_->peers.snapshot();
  std::vector<boost::asio::awaitable<std::expected<void, Error>>> steps;
  for (const auto& [key, peer] : *peers) {
    if (auto sp = as_super_peer(peer)) {
      steps.push_back(super_peer_housekeeping(key, *sp, current_time(), ips, *candidates));
    }
  }
  // Node peers run one after another inside a single step, and the first that fails stops the rest
  // of them.
  steps.push_back(util::with_captures([this, peers]() -> boost::asio::awaitable<std::expected<void, Error>> {
    for (const auto& [key, peer] : *peers) {
      auto np = as_node_peer(peer);
      if (np == nullptr) continue;
      if (auto r = co_await node_peer_housekeeping(key, **np, current_time()); !r) co_return r;
    }
    co_return std::expected<void, Error>{};
  }));
  // join_all waits for all steps. The first failure in step order is then returned, and in that
  // case the default route and the send handles are not renewed in this pass.
  for (auto& r : co_await util::join_all(std::move(steps))) {
    if (!r) co_return r;
  }
  default_route_housekeeping();
  send_handles_housekeeping();
  log::trace("Finished housekeeping");
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> NodeInner::node_peer_housekeeping(const PubKey& key, NodePeer& peer,
                                                                                     std::uint64_t now) {
  log::Span span(spdlog::level::info, "node_peer", log::field("pk", key));
  const std::uint64_t hello_timeout = opts_.hello_timeout;
  // 1.
  const PubKey default_route = peers_->default_route();
  // 2. Rx short id.
  if (peer.rx_short_id().is_none()) {
    // Random ids are drawn until one is not yet in short_ids, so the id this peer receives on maps
    // back to this peer only.
    for (;;) {
      const ShortId id = ShortId::random();
      if (peers_->short_ids.insert_if_absent(id, key).second) {
        peer.set_rx_short_id(id);
        break;
      }
    }
  }
  // 3. Direct paths whose binding is gone.
  {
    const auto bindings = udp_bindings();
    // A direct path is kept only while a binding still exists on its local address.
    peer.paths().erase_if([&](const PeerPathKey& k, const std::shared_ptr<PeerPath>&) {
      if (has_binding_for(*bindings, k.local)) return false;
      log::trace("Remove UDP path without corresponding binding path={}", k.to_string());
      return true;
    });
  }
  // 4. / 5.
  if (!peer.has_app_traffic(now, opts_.hello_max_age)) {
    log::trace("No app traffic");
    peer.clear_paths();
    peer.clear_app_tx_rx();
  } else {
    log::trace("We have app traffic");
    const std::uint64_t now2 = current_time();
    peer.remove_stale_paths(now2, hello_timeout);

    // Every path gets its own HELLO time (now2, now2 + 1 µs, ...), so that an ACK answers exactly
    // the path its HELLO went out on.
    std::uint64_t time = now2;
    // The size depends on whether a message key exists. may_probe charges it against the probe
    // credit.
    const std::size_t hello_size = HelloNodePeerMessage::wire_size(peer.message_key().has_value());
    // In rounds: the probe credit may pay for only a few HELLOs to addresses that never
    // answered, and those go first to the ones the peer greeted us from, where it is, and
    // to a loopback address (a peer on this host) last.
    const auto round_of = [](const PeerPathKey& k, const PeerPathInner& record) {
      // Round 0 holds paths that have had an ACK or have been heard from. Round 1 holds unanswered
      // remote addresses, and round 2 holds unanswered loopback ones.
      if (record.last_ack_time != 0 || record.heard) return 0;
      return k.remote.address().is_loopback() ? 2 : 1;
    };
    const auto snapshot = peer.paths().snapshot();
    // Three passes over the same snapshot put the rounds in order without sorting. Each pass sends
    // only to the paths of its own round.
    for (int round = 0; round < 3; ++round) {
      for (const auto& [path_key, path] : *snapshot) {
        if (round_of(path_key, *path->inner()) != round) continue;
        if (log::enabled(spdlog::level::trace)) {
          log::trace("Contact peer via endpoint to test reachability/maintain link: {}", path_key.to_string());
        }
        if (!may_probe(peer, *path, hello_size)) {
          log::trace("No more HELLOs to an endpoint that never answered: {}", path_key.to_string());
          continue;
        }
        auto hello = HelloNodePeerMessage::build(network_id_, own_key(), own_pow(), peer.message_key(), key, time,
                                                 peer.rx_short_id());
        if (!hello) co_return std::unexpected(Error(hello.error()));
        // The HELLO time is recorded before sending, and time moves on even if no socket is found
        // or the send fails. Each path built in this pass therefore keeps a distinct time.
        path->hello_tx(time);
        ++time;
        auto socket = udp_socket_for(path_key);
        if (!socket) {
          log::warn("No udp socket found for path {}", path_key.to_string());
          continue;
        }
        boost::system::error_code ec;
        socket->send_to(boost::asio::buffer(*hello), path_key.remote, 0, ec);
        if (ec) {
          log::warn("Failed to send HELLO to node peer via {}: {}", path_key.to_string(), ec.message());
        } else if (log::enabled(spdlog::level::trace)) {
          log::trace("Sent HELLO to node peer via {}", path_key.to_string());
        }
      }
    }

    // Relay HELLOs continue the same counter. If two direct paths used now2 and now2+1, the relay
    // HELLOs through two super peers use now2+2 and now2+3.
    if (peer.is_reachable(now2, hello_timeout)) {
      log::trace("Reachable direct paths available, cleared relay paths.");
      peer.relay_paths().clear();
    } else {
      log::trace("No reachable path to peer, attempting to establish relay path through super peers");
      for (const auto& sp : super_peers_) {
        auto hello = HelloNodePeerMessage::build(network_id_, own_key(), own_pow(), peer.message_key(), key, time,
                                                 peer.rx_short_id());
        if (!hello) co_return std::unexpected(Error(hello.error()));
        peer.relay_path(sp->key())->hello_tx(time);
        ++time;
        auto conn = sp->tcp_connection();
        // The super peer's TCP writer is preferred. Its best UDP path is used only when there is
        // no writer.
        if (auto writer = conn ? conn->writer() : nullptr) {
          co_await send_super_peer_tcp(writer, sp->key(), *hello);
          log::trace("Sent relayed HELLO to node peer via super peer TCP {}", sp->key());
          continue;
        }
        log::trace("No TCP connection/stream available to super peer {}", sp->key());
        auto best = sp->best_udp_path(now2, hello_timeout);
        if (!best) {
          log::warn("No UDP path available to super peer {}", sp->key());
          continue;
        }
        auto socket = udp_socket_for(best->first);
        if (!socket) {
          log::warn("No UDP socket found for path local_addr={} for super peer {}", best->first.local, sp->key());
          continue;
        }
        boost::system::error_code ec;
        socket->send_to(boost::asio::buffer(*hello), best->first.remote, 0, ec);
        if (ec) {
          log::warn("Failed to send relayed HELLO via super peer {} UDP local_addr={}: {}", sp->key(),
                    best->first.local, ec.message());
        } else {
          log::trace("Sent relayed HELLO to node peer via super peer {} UDP local_addr={}", sp->key(),
                     best->first.local);
        }
      }
    }
  }
  // 6. / 7.
  peer.update_best_relay(now, hello_timeout, default_route);
  // Uses the pass start time now. Without a direct path, the tx short id is dropped, so later
  // sends do not use it.
  if (!peer.is_reachable(now, hello_timeout)) {
    log::trace("Node is not directly reachable.");
    if (peer.tx_short_id()) peer.set_tx_short_id(std::nullopt);
  }
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> NodeInner::super_peer_housekeeping(
    const PubKey& key, const std::shared_ptr<SuperPeer>& sp, std::uint64_t now,
    const std::vector<boost::asio::ip::address>& ips, const std::vector<Endpoint>& candidates) {
  log::Span span(spdlog::level::info, "super_peer", log::field("pk", key));
  const std::uint64_t hello_timeout = opts_.hello_timeout;
  // Runs before the link check below, so a link that check marks as unanswered is first taken into
  // account in the next pass.
  watch_answers(key, *sp, now);
  // A link whose HELLOs go unanswered for hello_timeout is dead whatever the socket says (a
  // super peer that stopped answering, a path that black-holes): close it, so that it is
  // replaced rather than waited on until the system gives up.
  if (auto conn = sp->tcp_connection(); conn && !conn->is_cancelled() && conn->writer() &&
                                        conn->path()->is_stale(now, hello_timeout)) {
    log::warn("TCP link to super peer {} got no ACK for {} ms; closing it", key, hello_timeout);
    // last_ack_time of 0 means the link never had a single ACK. This sets the mismatch bit that
    // watch_answers uses to hint at a wrong key or network id.
    if (conn->path()->inner()->last_ack_time == 0) sp->note_mismatch(SuperPeer::kLinkUnanswered);
    conn->cancel_connection();
  }
  // 1. TCP link.
  if (sp->establish_tcp_connection(now, hello_timeout, opts_.enforce_tcp)) {
    log::trace("Establish TCP connection");
    auto conn = sp->new_tcp_path(root_);
    util::spawn_detached(executor_, tcp_connector(shared_from_this(), key, sp->tcp_addr(), conn, now,
                                                  sp->message_key()));
  } else {
    log::trace("No TCP connection establishment condition met (it might exist already)");
  }
  // 2. - 4.
  const std::uint64_t now2 = current_time();
  {
    const auto bindings = udp_bindings();
    sp->udp_paths().erase_if(
        [&](const PeerPathKey& k, const std::shared_ptr<PeerPath>&) { return !has_binding_for(*bindings, k.local); });
  }
  sp->remove_invalid_udp_paths(now2, hello_timeout, ips);
  // 5.
  if (auto conn = sp->tcp_connection(); conn && !opts_.enforce_tcp) {
    bool reachable = false;
    for (const auto snapshot = sp->udp_paths().snapshot(); const auto& [k, p] : *snapshot) {
      if (p->is_reachable(now2, hello_timeout)) {
        reachable = true;
        break;
      }
    }
    if (reachable) {
      log::trace("TCP connection not longer required as a reachable UDP path has become available.");
      conn->cancel_connection();
    } else {
      log::trace("TCP connection still required as no reachable UDP path has become available.");
    }
  }
  // 6. / 7.
  auto resolved = co_await SuperPeer::lookup_host(sp->addr());
  if (resolved) {
    sp->lookup_failures().succeed();
    sp->update_resolved_addrs(std::move(*resolved));
  } else {
    // Every pass looks again: a name that does not resolve is said once, then seldom.
    const std::string reason = resolved.error().message();
    // fail() counts the failures and tells whether to log this one. The first failure is logged in
    // full; later ones are logged only when said.say allows.
    const auto said = sp->lookup_failures().fail(reason);
    if (said.say && said.times == 1) {
      log::warn("Failed to update resolved super peer addresses for super peer {}: {}", sp->addr(), reason);
    } else if (said.say) {
      log::warn("Failed to update resolved super peer addresses for super peer {}: still failing, {} times: {}",
                sp->addr(), said.times, reason);
    }
  }
  // Adds UDP paths for each resolved address over the current bindings, including bindings made in
  // this pass.
  SuperPeer::add_paths_for_resolved_addrs(*udp_bindings(), sp->resolved_addrs(), sp->udp_paths());
  // 8.
  log::trace("Send HELLO to super peer");
  // One HELLO with time now2 goes out on every UDP path and on TCP alike, unlike the per-path
  // times used for node peers.
  auto hello = HelloSuperPeerMessage::build(network_id_, own_key(), own_pow(), sp->message_key(), key, now2, candidates);
  if (!hello) co_return std::unexpected(Error(hello.error()));
  // 9.
  log::trace("Try to reach super peer via UDP");
  // Best path first, the one relayed messages take: the super peer keeps the address the first
  // copy of a HELLO came from as the node's own, and counts (and introduces on) only what is
  // relayed from there.
  for (const auto& [path_key, path] : sp->ordered_udp_paths(now2, hello_timeout)) {
    if (log::enabled(spdlog::level::trace)) log::trace("Send via path path={}", path_key.to_string());
    auto socket = udp_socket_for(path_key);
    if (!socket) {
      log::warn("No UDP socket found path={}", path_key.to_string());
      continue;
    }
    // The send time is recorded even if the send then fails. Send errors are only traced and do
    // not end the step.
    path->hello_tx(now2);
    boost::system::error_code ec;
    socket->send_to(boost::asio::buffer(*hello), path_key.remote, 0, ec);
    if (log::enabled(spdlog::level::trace)) {
      if (ec) {
        log::trace("UDP send error: {} path={}", ec.message(), path_key.to_string());
      } else {
        log::trace("UDP send successful path={}", path_key.to_string());
      }
    }
  }
  // 10.
  auto conn = sp->tcp_connection();
  if (auto writer = conn ? conn->writer() : nullptr) {
    log::trace("TCP path present. Send HELLO via TCP");
    // The HELLO time is recorded on the TCP link itself, so that the stale-link check above can
    // measure it.
    conn->hello_tx(now2);
    co_await send_super_peer_tcp(writer, key, *hello);
  } else {
    log::trace("No TCP path present. Do not send HELLO via TCP");
  }
  co_return std::expected<void, Error>{};
}

// Tracks whether a super peer answers, as a small state machine: Answering or Silent. It logs once
// when the peer turns silent, at most one hint about a possible key or network id mismatch while
// it stays silent, and a line when it answers again. All logging goes through a shared limiter.
void NodeInner::watch_answers(const PubKey& key, SuperPeer& sp, std::uint64_t now) {
  using State = SuperPeer::Answers::State;
  constexpr std::string_view kWhat = "super peers that do not answer";
  auto& answers = sp.answers();
  const std::uint64_t hello_timeout = opts_.hello_timeout;
  auto silent = sp.silent_since(now, hello_timeout);
  // An answering peer resets everything, including the mismatch bits, so a later silence starts
  // from a clean count.
  if (!silent) {
    // Refused packets from its address while it answers were relayed by it, not answers of its own.
    sp.clear_mismatch();
    if (answers.state == State::Silent) {
      util::limited_log(super_peer_log_limiter_, spdlog::level::info, kWhat, "Super peer {} answers",
                        super_peer_url(key));
    }
    answers = {State::Answering, 0, false};
    return;
  }
  // Also a super peer that no HELLO went to (no address, no binding) stops being waited for.
  if (answers.silent_since == 0) answers.silent_since = now;
  // The earlier of the two times wins, so silence counted from a peer that got no HELLO still
  // starts at the first silent pass.
  const std::uint64_t since = std::min(*silent, answers.silent_since);
  const std::uint8_t mismatch = sp.mismatch();
  // Why the configured key or network id may not be the super peer's.
  const std::string_view why = (mismatch & SuperPeer::kRefusedFromAddress) != 0
                                   ? "answers from its address fail authentication"
                                   : "a TCP link to its address was taken but the HELLO on it got no answer";
  if (answers.state == State::Silent) {
    // Once silent, the hint is logged at most once, and only after a mismatch bit has appeared.
    if (answers.hinted || mismatch == 0) return;
    answers.hinted = true;
    util::limited_log(super_peer_log_limiter_, spdlog::level::warn, kWhat,
                      "Super peer {} does not answer: {}, so the configured publicKey or networkId may not be the "
                      "super peer's, or it asks a stronger proof of work than this node's (difficulty {})",
                      super_peer_url(key), why, own_pow_difficulty());
    return;
  }
  // hello_timeout is in milliseconds and times are in microseconds. With hello_timeout 5000 and
  // silence since 10,000,000 µs, the peer is still waited for at 14,000,000 and turns Silent at
  // 15,000,000. The test now < since keeps the subtraction from wrapping.
  if (now < since || now - since < hello_timeout * 1000) return;
  answers.state = State::Silent;
  answers.hinted = mismatch != 0;
  if (answers.hinted) {
    util::limited_log(super_peer_log_limiter_, spdlog::level::warn, kWhat,
                      "Super peer {} does not answer: no ACK within {} ms; {}, so the configured publicKey or "
                      "networkId may not be the super peer's, or it asks a stronger proof of work than this node's "
                      "(difficulty {})",
                      super_peer_url(key), hello_timeout, why, own_pow_difficulty());
  } else {
    util::limited_log(super_peer_log_limiter_, spdlog::level::warn, kWhat,
                      "Super peer {} does not answer: no ACK within {} ms", super_peer_url(key), hello_timeout);
  }
}

// Removes only node peers with no send handle, no app traffic, and an age above hello_max_age.
// Super peers are never removed here.
void NodeInner::remove_stale_peers_housekeeping() {
  const std::uint64_t now = current_time();
  const std::uint64_t max_age_us = opts_.hello_max_age * 1000;
  const auto handles = send_handles_->handles.snapshot();
  std::vector<std::pair<PubKey, ShortId>> removed;
  peers_->peers.erase_if([&](const PubKey& key, const Peer& p) {
    auto np = as_node_peer(p);
    if (np == nullptr || handles->contains(key)) return false;
    const auto& peer = **np;
    if (peer.has_app_traffic(now, opts_.hello_max_age)) return false;
    // A creation time in the future counts as young. hello_max_age is in milliseconds, so it is
    // scaled to microseconds for this comparison.
    if (now < peer.created_at() || now - peer.created_at() <= max_age_us) return false;
    removed.emplace_back(key, peer.rx_short_id());
    return true;
  });
  // Short ids are removed after the peer erase has finished. Each is removed only while it still
  // maps to the removed key, so an id already given to another peer stays.
  for (const auto& [key, id] : removed) {
    log::trace("Remove stale peer {}", key);
    peers_->short_ids.erase_if_key(id, [&](const PubKey& k) { return k == key; });
  }
}

std::expected<void, Error> NodeInner::udp_bindings_housekeeping(const std::vector<boost::asio::ip::address>& ips) {
  const auto current = udp_bindings();
  // Configured udp_addrs take precedence. Only when none are configured are the discovered
  // underlay addresses bound.
  const std::vector<boost::asio::ip::address>& wanted = opts_.udp_addrs.empty() ? ips : opts_.udp_addrs;
  UdpBindings next;
  bool changed = false;
  for (const auto& b : *current) {
    const bool keep = !b->is_cancelled() &&
                      std::find(wanted.begin(), wanted.end(), b->local_addr().address()) != wanted.end();
    // Cancelled bindings and bindings on unwanted addresses are cancelled and retired at once, so
    // their sockets stop receiving.
    if (keep) {
      next.push_back(b);
    } else {
      b->cancel_binding();
      retire_socket(*b);
      changed = true;
    }
  }
  UdpBindings added;
  for (const auto& ip : wanted) {
    const auto have = static_cast<std::size_t>(std::count_if(
        next.begin(), next.end(), [&](const auto& b) { return b->local_addr().address() == ip; }));
    // Tops each wanted address up to udp_sockets bindings on the node's port. With udp_sockets 4
    // and 3 live bindings, one more is bound. A bind failure stops only that address, and the loop
    // moves on to the next one.
    for (std::size_t i = have; i < opts_.udp_sockets; ++i) {
      const boost::asio::ip::udp::endpoint addr(ip, port_);
      auto socket = new_udp_reuseport(executor_, addr, std::string());
      if (!socket) {
        log::warn("Failed to bind new UDP server: {}", socket.error().message());
        break;
      }
      boost::system::error_code ec;
      const auto local = (*socket)->local_endpoint(ec);
      // Returns before set_udp_bindings, so no binding made in this call is installed.
      if (ec) return std::unexpected(Error(Error::UdpLocalAddrError{std::error_code(ec)}));
      log::trace("Bound UDP server addr={}", local);
      auto binding = std::make_shared<UdpBinding>(std::move(*socket), root_.child_token(), local);
      next.push_back(binding);
      added.push_back(std::move(binding));
      changed = true;
    }
  }
  // Without a change the published list is left as it is, and no reader is started.
  if (!changed) return {};
  set_udp_bindings(std::move(next));
  // Readers start only once the new list is published.
  for (auto& b : added) start_reader(shared_from_this(), std::move(b));
  return {};
}

void NodeInner::default_route_housekeeping() {
  const std::uint64_t now = current_time();
  const std::uint64_t timeout = opts_.hello_timeout;
  const PubKey current = peers_->default_route();
  // A reachable current route is kept even if another super peer is faster.
  if (auto sp = peers_->super_peer(current); sp && sp->is_reachable(now, timeout)) return;
  std::shared_ptr<SuperPeer> best;
  std::uint64_t best_latency = UINT64_MAX;
  for (const auto& sp : super_peers_) {
    if (!sp->is_reachable(now, timeout)) continue;
    // A reachable super peer without a latency measure counts as UINT64_MAX - 1. It loses to any
    // measured peer but can still be picked when no other is reachable. On a tie the one earlier
    // in super_peers_ wins, because the comparison is strict.
    const auto l = sp->best_latency(now, timeout).value_or(UINT64_MAX - 1);
    if (!best || l < best_latency) {
      best = sp;
      best_latency = l;
    }
  }
  // If no super peer is reachable, the route stays as it is.
  if (best && best->key() != current) {
    log::debug("Default route changed to super peer {}", best->key());
    peers_->set_default_route(best->key());
  }
}

// The direct path, and the tx short id with it, is set only when the peer's best path has a local
// socket. Relay paths come from the default-route super peer, UDP paths in order from best to
// worst plus its TCP writer if the link is not cancelled.
SendHandleState NodeInner::send_handle_state(const NodePeer& peer) const {
  const std::uint64_t now = current_time();
  const std::uint64_t timeout = opts_.hello_timeout;
  SendHandleState state;
  state.message_key = peer.message_key();
  state.app_tx = peer.app_tx_cell();
  if (auto best = peer.best_path(now, timeout)) {
    if (auto socket = udp_socket_for(best->first)) {
      state.direct_path = best->first.remote;
      state.direct_socket = std::move(socket);
      state.tx_short_id = peer.tx_short_id();
    }
  }
  if (auto sp = peers_->super_peer(peers_->default_route())) {
    for (const auto& [k, p] : sp->ordered_udp_paths(now, timeout)) {
      if (auto socket = udp_socket_for(k)) state.relay_udp_paths.emplace_back(k.remote, std::move(socket));
    }
    if (auto conn = sp->tcp_connection(); conn && !conn->is_cancelled()) state.relay_tcp = conn->writer();
  }
  return state;
}

void NodeInner::send_handles_housekeeping() {
  for (const auto snapshot = send_handles_->handles.snapshot(); const auto& [key, handle] : *snapshot) {
    // A handle whose peer has been removed admits the peer again without a message key. If
    // admission fails, the handle is not renewed in this pass.
    auto peer = peers_->node_peer(key);
    if (!peer) {
      auto admitted = admit_node_peer(key, std::nullopt, false);
      if (!admitted) continue;
      peer = std::move(*admitted);
    }
    renew_send_handle(*handle, *peer);
  }
}

}  // namespace velarix::p2p
