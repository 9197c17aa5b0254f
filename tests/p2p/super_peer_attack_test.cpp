// Attacks on the super peer from loopback: taking over a node's relayed traffic
// with forged or replayed HELLOs, flooding its node table, tying up its TCP
// fall-back (also beyond the descriptors the program may open), spending its CPU
// on key exchanges, and having it amplify UNITEs towards a third party. Each test
// plays the attacker with raw sockets.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "identity/super_peer_url.h"
#include "raw_peer.h"
#include "superpeer/super_peer_server.h"
#include "util/runtime.h"

namespace velarix::test {
namespace {

using namespace std::chrono_literals;
using raw::Bytes;
using raw::Peer;
using p2p::Identity;
using p2p::SuperPeerOptions;
using p2p::SuperPeerServer;
using p2p::SuperPeerStats;

constexpr std::uint32_t kNetwork = 0x5EC0;
constexpr std::uint8_t kDifficulty = 8;
constexpr std::uint64_t kHourUs = 3600ull * 1000 * 1000;

class SuperPeerAttack : public ::testing::Test {
 protected:
  void start(std::function<void(SuperPeerOptions&)> tweak = {}) {
    SuperPeerOptions o{.identity = sp_id_, .network_id = kNetwork};
    o.min_pow_difficulty = kDifficulty;
    if (tweak) tweak(o);
    auto s = SuperPeerServer::start(rt_, std::move(o));
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  std::unique_ptr<Peer> peer(bool armed = true, const std::string& host = "127.0.0.1",
                             std::uint8_t difficulty = kDifficulty) {
    return std::make_unique<Peer>(io_, *Identity::generate(difficulty), kNetwork, armed, host);
  }
  // A peer that speaks with `victim`'s key from another address (it holds the key only to
  // build what the victim would have sent and an attacker captured).
  std::unique_ptr<Peer> impostor(const Peer& victim, bool armed = true, const std::string& host = "127.0.0.2") {
    return std::make_unique<Peer>(io_, victim.id(), kNetwork, armed, host);
  }
  const p2p::PubKey& sp() const { return sp_id_.pk(); }
  raw::udp::endpoint sp_udp() const { return server_->udp_endpoint(); }

  // Registers `p` over UDP and waits for its ACK.
  void hello(Peer& p, std::uint64_t time = raw::now_us()) {
    p.send(p.hello_sp(sp(), time), sp_udp());
    ASSERT_TRUE(p.recv_until([](const Bytes& b) { return raw::type_of(b) == 0; })) << "no ACK";
  }
  // True when an APP from `from` to `to` through the super peer reaches `to`.
  bool relayed(Peer& from, Peer& to) {
    const Bytes app = from.app(to.pk(), {0xAB, static_cast<std::uint8_t>(++probe_)});
    from.send(app, sp_udp());
    return to.recv_until([&](const Bytes& b) { return b == app; }, 3s).has_value();
  }
  // Starts a super peer with room for `max_nodes` nodes (rates out of the way: these tests are
  // about the table) and registers two nodes that relay to each other, so they are in use.
  std::pair<std::unique_ptr<Peer>, std::unique_ptr<Peer>> small_table_with_a_pair_in_use(std::size_t max_nodes) {
    start([&](SuperPeerOptions& o) {
      o.max_nodes = max_nodes;
      o.hellos_per_second_per_source = 1'000'000;
      o.key_exchanges_per_second_per_source = 1'000'000;
    });
    auto a = peer();
    auto b = peer();
    hello(*a);
    hello(*b);
    EXPECT_TRUE(relayed(*a, *b));
    EXPECT_TRUE(relayed(*b, *a));
    return {std::move(a), std::move(b)};
  }
  // Registers `p` over UDP, with a HELLO `every` so often for a while: a newcomer may have to
  // wait for its key exchange.
  bool hello_within(Peer& p, std::chrono::milliseconds timeout, std::chrono::milliseconds every = 100ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      p.send(p.hello_sp(sp(), raw::now_us()), sp_udp());
      if (p.recv_until([](const Bytes& b) { return raw::type_of(b) == 0; }, every)) return true;
    }
    return false;
  }
  // Registers `p` over a new TCP link and waits for the ACK frame.
  bool greet_over_tcp(Peer& p, std::uint64_t time = raw::now_us()) {
    if (p.connect(server_->tcp_endpoint())) return false;
    p.send_frame(p.hello_sp(sp(), time));
    auto ack = p.recv_frame(3s);
    return ack && raw::type_of(*ack) == 0;
  }
  // An armed HELLO to the super peer under `id`'s key (its proof of work included) whose body
  // fails authentication: anybody who saw the key on the wire can send these.
  Bytes junk_hello(const Identity& id) const {
    return *p2p::HelloSuperPeerMessage::build(p2p::network_id_from_u32(kNetwork), id.pk(), id.pow(),
                                              p2p::MessageKey(p2p::crypto::SessionKey{}), sp(), raw::now_us(), {});
  }
  // Sends every packet of `packets` to the super peer, spread over `senders`, in batches that
  // its socket buffers take, and waits until it has handled them all.
  void flood(std::vector<std::unique_ptr<Peer>>& senders, const std::vector<Bytes>& packets) {
    const auto handled = [](const SuperPeerStats& s) { return s.hellos_answered + s.hellos_refused; };
    const std::uint64_t before = handled(server_->stats());
    std::uint64_t sent = 0;
    for (const auto& p : packets) {
      senders[sent % senders.size()]->send(p, sp_udp());
      if (++sent % 256 == 0) {
        ASSERT_TRUE(server_->wait_for([&](const SuperPeerStats& s) { return handled(s) >= before + sent; }, 30s));
      }
    }
    ASSERT_TRUE(server_->wait_for([&](const SuperPeerStats& s) { return handled(s) >= before + sent; }, 30s));
  }
  // Sends `packets` round and round to the super peer at `per_second`, spread over `senders`,
  // in steps of a millisecond, until the thread is stopped; `sent` counts them.
  std::jthread paced_flood(std::vector<std::unique_ptr<Peer>>& senders, const std::vector<Bytes>& packets,
                           int per_second, std::atomic<std::size_t>& sent) {
    return std::jthread([&, per_second](std::stop_token stop) {
      auto next = std::chrono::steady_clock::now();
      std::size_t n = 0;
      for (std::size_t due = 0, ms = 0; !stop.stop_requested(); sent.store(n)) {
        due = ++ms * static_cast<std::size_t>(per_second) / 1000;
        for (; n < due; ++n) senders[n % senders.size()]->send(packets[n % packets.size()], sp_udp());
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::vector<std::unique_ptr<Peer>> peers_at(const std::string& prefix, int first, int count) {
    std::vector<std::unique_ptr<Peer>> out;
    for (int i = 0; i < count; ++i) out.push_back(peer(true, prefix + std::to_string(first + i)));
    return out;
  }

  p2p::util::Runtime rt_{2};
  raw::asio::io_context io_;
  Identity sp_id_ = *Identity::generate(0);
  std::unique_ptr<SuperPeerServer> server_;
  int probe_ = 0;
};

// One unarmed HELLO naming a victim's key, or an armed HELLO of the victim replayed from
// elsewhere, must not move the victim's relayed traffic to the attacker.
TEST_F(SuperPeerAttack, ForgedAndReplayedHellosDoNotTakeOverANode) {
  start();
  auto victim = peer();
  auto other = peer();
  const std::uint64_t t0 = raw::now_us();
  const Bytes captured_old = victim->hello_sp(sp(), t0 - kHourUs);  // captured an hour ago
  const Bytes captured_prev = victim->hello_sp(sp(), t0 - 1000);    // the HELLO before the last
  hello(*victim, t0);
  hello(*other);

  struct Case {
    const char* what;
    bool armed;
    std::function<Bytes(const Peer& attacker)> packet;
  };
  const Case cases[] = {
      {"unarmed HELLO with the victim's key", false, [&](const Peer& a) { return a.hello_sp(sp(), raw::now_us()); }},
      {"armed HELLO from an hour ago", true, [&](const Peer&) { return captured_old; }},
      {"armed HELLO older than the last one accepted", true, [&](const Peer&) { return captured_prev; }},
      {"armed HELLO dated an hour ahead", true, [&](const Peer& a) { return a.hello_sp(sp(), t0 + kHourUs); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto attacker = impostor(*victim, c.armed);
    attacker->send(c.packet(*attacker), sp_udp());
    EXPECT_FALSE(attacker->recv(300ms)) << "the attacker got an answer";
    EXPECT_TRUE(relayed(*other, *victim)) << "the victim lost its relayed traffic";
    EXPECT_FALSE(attacker->recv(0ms)) << "the attacker got the victim's traffic";
  }
  // The victim itself moves on as before.
  hello(*victim);
  EXPECT_TRUE(relayed(*other, *victim));
}

// Fresh keys without a proof of work are never registered, and newcomers with one that find
// the table full take the places of identities that only announce themselves, never of nodes
// in use.
TEST_F(SuperPeerAttack, HelloFloodFromFreshKeysDoesNotEvictActiveNodes) {
  auto [a, b] = small_table_with_a_pair_in_use(8);

  // 300 keys without a proof of work, then 40 with one (more than the table holds).
  auto attacker = peer(true, "127.0.0.3");
  std::vector<Identity> weak, strong;
  for (int i = 0; i < 300; ++i) {
    for (;;) {
      auto id = *Identity::generate(0);
      if (!id.pow().is_valid(id.pk(), kDifficulty)) {
        weak.push_back(id);
        break;
      }
    }
  }
  for (int i = 0; i < 40; ++i) strong.push_back(*Identity::generate(kDifficulty));
  // In batches, so that the super peer's socket buffer never overflows.
  std::uint64_t sent = 0;
  const auto handled = [](const SuperPeerStats& s) { return s.hellos_answered + s.hellos_refused; };
  const std::uint64_t before = handled(server_->stats());
  for (const auto* ids : {&weak, &strong}) {
    for (const auto& id : *ids) {
      Peer fake(io_, id, kNetwork, true, "127.0.0.3");
      attacker->send(fake.hello_sp(sp(), raw::now_us()), sp_udp());
      if (++sent % 50 == 0) {
        ASSERT_TRUE(server_->wait_for([&](const SuperPeerStats& s) { return handled(s) >= before + sent; }, 10s));
      }
    }
  }
  ASSERT_TRUE(server_->wait_for([&](const SuperPeerStats& s) { return handled(s) >= before + sent; }, 10s));
  // The keys with a proof of work that found the table full took each other's places: they
  // only announce themselves.
  EXPECT_EQ(server_->stats().hellos_refused, 300u);
  EXPECT_EQ(server_->known_nodes(), 8u);
  EXPECT_TRUE(relayed(*a, *b));
  EXPECT_TRUE(relayed(*b, *a));
}

// One source cannot have HELLOs answered at any rate, whether it sends copies of one HELLO or new
// ones under many identities.
TEST_F(SuperPeerAttack, HellosFromOneSourceAreRateLimited) {
  start([](SuperPeerOptions& o) {
    o.hellos_per_second_per_source = 20;
    o.key_exchanges_per_second_per_source = 1'000'000;  // every identity gets its key
  });
  auto flooder = peer(true, "127.0.0.4");
  const Bytes h = flooder->hello_sp(sp(), raw::now_us());
  for (int i = 0; i < 1000; ++i) flooder->send(h, sp_udp());
  // 50 identities, 20 new HELLOs each.
  std::vector<std::unique_ptr<Peer>> identities;
  for (int i = 0; i < 50; ++i) identities.push_back(peer(true, "127.0.0.4"));
  const std::uint64_t t = raw::now_us();
  for (std::uint64_t i = 0; i < 20; ++i) {
    for (auto& p : identities) p->send(p->hello_sp(sp(), t + i), sp_udp());
  }
  // Another source is served. (The flood may have filled a socket buffer, so its HELLO may need
  // another try.)
  auto honest = peer();
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    honest->send(honest->hello_sp(sp(), raw::now_us()), sp_udp());
    answered = honest->recv_until([](const Bytes& b) { return raw::type_of(b) == 0; }, 250ms).has_value();
  }
  ASSERT_TRUE(answered);
  // Another source may be read by another reader of the port, so the flood is waited for.
  ASSERT_TRUE(server_->wait_for([](const SuperPeerStats& s) { return s.hellos_refused >= 1000; }, 10s));
  const auto s = server_->stats();
  // Copies: the key's burst of 4 and what trickled in; new ones: the source's burst of 40 and what
  // trickled in; the honest one.
  EXPECT_LE(s.hellos_answered, 120u);
}

// Idle connections and a frame that never completes must not lock nodes out of the TCP
// fall-back: they are closed by time limits, and one source holds only a few links.
TEST_F(SuperPeerAttack, SlowLorisLinksAreClosedAndCappedPerSource) {
  start([](SuperPeerOptions& o) {
    o.max_tcp_links = 5;
    o.max_tcp_links_per_source = 2;
    o.tcp_first_hello_timeout = 500ms;
    o.tcp_frame_timeout = 500ms;
  });
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(peer(true, "127.0.0.5"));
    ASSERT_FALSE(idle.back()->connect(server_->tcp_endpoint()));
  }
  auto half_frame = peer(true, "127.0.0.6");
  ASSERT_FALSE(half_frame->connect(server_->tcp_endpoint()));
  half_frame->send_raw({0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  auto registered_then_stalls = peer(true, "127.0.0.6");
  ASSERT_FALSE(registered_then_stalls->connect(server_->tcp_endpoint()));
  registered_then_stalls->send_frame(registered_then_stalls->hello_sp(sp(), raw::now_us()));
  ASSERT_TRUE(registered_then_stalls->recv_frame());
  registered_then_stalls->send_raw({0x01, 0x00, 1, 2, 3});

  // The third idle link of one source is refused at once.
  EXPECT_TRUE(idle[2]->link_closed(2s));
  // A node gets in at once, and its link stays.
  auto honest = peer();
  ASSERT_FALSE(honest->connect(server_->tcp_endpoint()));
  honest->send_frame(honest->hello_sp(sp(), raw::now_us()));
  auto ack = honest->recv_frame(3s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(raw::type_of(*ack), 0);
  // The stalling links are closed by their limits.
  EXPECT_TRUE(idle[0]->link_closed(3s));
  EXPECT_TRUE(idle[1]->link_closed(3s));
  EXPECT_TRUE(half_frame->link_closed(3s));
  EXPECT_TRUE(registered_then_stalls->link_closed(3s));
  EXPECT_GE(server_->stats().links_timed_out, 4u);
  honest->send_frame(honest->hello_sp(sp(), raw::now_us()));
  ack = honest->recv_frame(3s);
  ASSERT_TRUE(ack);
}

// A link whose node stops reading is closed when a frame cannot be written in time.
TEST_F(SuperPeerAttack, LinkThatStopsReadingIsClosed) {
  start([](SuperPeerOptions& o) { o.tcp_write_timeout = 500ms; });
  auto sink = peer();
  ASSERT_FALSE(sink->connect(server_->tcp_endpoint()));
  sink->tcp_socket().set_option(raw::asio::socket_base::receive_buffer_size(4096));
  sink->send_frame(sink->hello_sp(sp(), raw::now_us()));
  ASSERT_TRUE(sink->recv_frame());
  auto sender = peer();
  hello(*sender);
  // Relayed traffic piles up at a link nobody reads, until the super peer gives the link up.
  const Bytes app = sender->app(sink->pk(), Bytes(1000, 1));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (server_->stats().tcp_links != 0 && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 100; ++i) sender->send(app, sp_udp());
  }
  ASSERT_TRUE(server_->wait_for([](const SuperPeerStats& s) { return s.tcp_links == 0; }, 10s));
  EXPECT_GE(server_->stats().links_timed_out, 1u);
}

// Armed HELLOs of keys without a record, with bodies that fail authentication, cost a key
// exchange per key at most, not one per datagram, also when the readers see a key's first copies
// at the same moment, and key exchanges are capped per source and in all; registered nodes, which
// need none, are served throughout, and a newcomer gets in.
TEST_F(SuperPeerAttack, JunkHellosOfUnregisteredKeysCostBoundedKeyExchanges) {
  struct Case {
    const char* what;
    int keys;
    int copies;     // of each key's junk HELLO
    bool together;  // a key's copies are sent one after the other, from all sources
    std::uint32_t per_source, in_all;
  };
  const Case cases[] = {
      {"one key from many sources", 1, 8000, false, 20, 1000},
      {"many keys from many sources", 600, 2, false, 5, 50},
      {"many keys, each from many sources at once", 300, 16, true, 1'000'000, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start([&](SuperPeerOptions& o) {
      o.key_exchanges_per_second_per_source = c.per_source;
      o.key_exchanges_per_second = c.in_all;
    });
    auto a = peer();
    auto b = peer();
    hello(*a);
    hello(*b);
    std::vector<Identity> keys;
    for (int i = 0; i < c.keys; ++i) keys.push_back(*Identity::generate(kDifficulty));
    std::vector<Bytes> junk;
    const std::size_t copies = static_cast<std::size_t>(c.copies);
    for (std::size_t i = 0; i < keys.size() * copies; ++i) {
      // Together: a key's copies follow one another from the sources, so that the super peer's
      // readers (one per source) see them at the same moment.
      junk.push_back(junk_hello(keys[c.together ? i / copies : i % keys.size()]));
    }
    auto sources = peers_at("127.0.0.", 100, 16);
    const std::uint64_t exchanges_before = server_->stats().key_exchanges;
    const auto t0 = std::chrono::steady_clock::now();
    flood(sources, junk);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t exchanges = server_->stats().key_exchanges - exchanges_before;
    // Within the burst: one exchange per key, however many readers saw it first. Beyond: the
    // burst and the rate in all.
    if (static_cast<std::uint32_t>(c.keys) <= c.in_all) {
      EXPECT_EQ(exchanges, static_cast<std::uint64_t>(c.keys)) << junk.size() << " junk HELLOs";
    } else {
      const double bound = 2.0 * c.in_all + c.in_all * seconds;
      EXPECT_LE(static_cast<double>(exchanges), bound) << junk.size() << " junk HELLOs in " << seconds << " s";
    }
    // Registered nodes were not held back; a newcomer gets in once a key exchange is free.
    hello(*a);
    EXPECT_TRUE(relayed(*a, *b));
    EXPECT_TRUE(relayed(*b, *a));
    auto newcomer = peer(true, "127.0.0.120");
    EXPECT_TRUE(hello_within(*newcomer, 5s));
    server_.reset();
  }
}

// Junk under a pool of fresh keys with valid proofs of work, from the very address a newcomer
// uses (a shared NAT, or a spoofed source): registered nodes there need no key exchange, and the
// newcomer gets in with its first HELLO. From a few ports (the defaults, at 2,000 HELLOs a
// second) the junk costs a few exchanges per port; from a thousand ports it takes the source's
// share and what is to spare while its keys are new, and then, each key having cost one
// exchange, nothing more.
TEST_F(SuperPeerAttack, JunkFromAnAddressDoesNotLockOutTheNewcomersBehindIt) {
  constexpr std::size_t kPool = 16384;
  std::vector<Bytes> junk;
  for (std::size_t i = 0; i < kPool; ++i) junk.push_back(junk_hello(*Identity::generate(kDifficulty)));
  struct Case {
    const char* what;
    int ports;
    int per_second;
    std::uint32_t per_source, in_all;  // key exchanges a second
    std::uint64_t warm_up;             // key exchanges the pool takes before the newcomer comes
    std::uint64_t at_most;             // key exchanges in all
  };
  const Case cases[] = {
      {"four ports at 2,000 a second", 4, 2000, 20, 1000, 0, kPool / 50},
      // Quicker caps, so that the pool is soon seen.
      {"a thousand ports at 8,000 a second", 1024, 8000, 200, 4000, kPool, kPool + kPool / 50},
  };
  const std::string flooded = "127.0.0.40";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start([&](SuperPeerOptions& o) {
      o.key_exchanges_per_second_per_source = c.per_source;
      o.key_exchanges_per_second = c.in_all;
    });
    const auto exchanges = [&] { return server_->stats().key_exchanges; };
    auto registered = peer(true, flooded);
    hello(*registered);
    std::vector<std::unique_ptr<Peer>> flooders;
    for (int i = 0; i < c.ports; ++i) flooders.push_back(peer(true, flooded));
    std::atomic<std::size_t> sent{0};
    auto flood = paced_flood(flooders, junk, c.per_second, sent);
    ASSERT_TRUE(raw::eventually([&] { return sent.load() >= static_cast<std::size_t>(c.per_second); }));
    hello(*registered);
    EXPECT_TRUE(server_->wait_for([&](const SuperPeerStats& s) { return s.key_exchanges >= c.warm_up; }, 30s))
        << exchanges() << " key exchanges for " << kPool << " keys";
    auto newcomer = peer(true, flooded);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(hello_within(*newcomer, 5s, 1s)) << "the newcomer behind the flooded address did not get in";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "its first HELLO was not answered";
    EXPECT_TRUE(relayed(*newcomer, *registered));
    // The pool goes round once more (a few keys whose set in the cache is overfull may cost
    // another exchange).
    const std::size_t mark = sent.load();
    ASSERT_TRUE(raw::eventually([&] { return sent.load() >= mark + kPool; }, 30s));
    flood.request_stop();
    flood.join();
    EXPECT_LE(exchanges(), c.at_most);
    server_.reset();
  }
}

// An address that brings HELLOs under more fresh keys than the super peer's key exchanges in all
// can serve, from many ports, has only what the others leave: newcomers from other addresses get
// in with their first HELLO, and registered nodes need no exchange.
TEST_F(SuperPeerAttack, JunkFromOneAddressDoesNotHoldBackNewcomersFromOthers) {
  start([](SuperPeerOptions& o) {
    o.key_exchanges_per_second_per_source = 50;  // 5 a second per port
    o.key_exchanges_per_second = 100;
  });
  std::vector<Bytes> junk;
  for (int i = 0; i < 4000; ++i) junk.push_back(junk_hello(*Identity::generate(kDifficulty)));
  auto registered = peer(true, "127.0.0.42");
  hello(*registered);
  std::vector<std::unique_ptr<Peer>> flooders;
  for (int i = 0; i < 160; ++i) flooders.push_back(peer(true, "127.0.0.42"));
  std::atomic<std::size_t> sent{0};
  auto flood = paced_flood(flooders, junk, 2000, sent);
  // The flood has used up the burst of key exchanges (twice the rate) and goes on with eight
  // times the rate, what its ports are allowed.
  ASSERT_TRUE(raw::eventually([&] { return sent.load() >= 1000; }));
  ASSERT_TRUE(server_->wait_for([](const SuperPeerStats& s) { return s.key_exchanges >= 200; }, 10s));
  for (int i = 0; i < 3; ++i) {
    // Each newcomer has two addresses and sends its HELLO from both, as a node does (ports and
    // sources share buckets when they hash alike, so one copy may find its bucket drained).
    const Identity id = *Identity::generate(kDifficulty);
    Peer first(io_, id, kNetwork, true, "127.0.0." + std::to_string(50 + i));
    Peer second(io_, id, kNetwork, true, "127.0.0." + std::to_string(60 + i));
    const Bytes h = first.hello_sp(sp(), raw::now_us());
    first.send(h, sp_udp());
    second.send(h, sp_udp());
    const auto is_ack = [](const Bytes& b) { return raw::type_of(b) == 0; };
    EXPECT_TRUE(first.recv_until(is_ack, 3s) || second.recv_until(is_ack, 0ms)) << "newcomer " << i;
  }
  hello(*registered);
}

// Junk from an address that a node shares (a NAT, or a spoofed source) does not use up that
// address's HELLO rate: only HELLOs that authenticate and are on time are charged to it.
TEST_F(SuperPeerAttack, JunkDoesNotChargeTheHelloRateOfItsSource) {
  start([](SuperPeerOptions& o) { o.hellos_per_second_per_source = 20; });
  const Identity weak = [] {
    for (;;) {
      auto id = *Identity::generate(0);
      if (!id.pow().is_valid(id.pk(), kDifficulty)) return id;
    }
  }();
  const Identity strong = *Identity::generate(kDifficulty);
  Peer old_sender(io_, strong, kNetwork, true, "127.0.0.30");
  struct Case {
    const char* what;
    Bytes packet;
  };
  const Case cases[] = {
      {"HELLOs without a proof of work", Peer(io_, weak, kNetwork, true, "127.0.0.30").hello_sp(sp(), raw::now_us())},
      {"HELLOs that fail authentication", junk_hello(strong)},
      {"HELLOs from an hour ago", old_sender.hello_sp(sp(), raw::now_us() - kHourUs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shared = peers_at("127.0.0.", 30, 1);
    flood(shared, std::vector<Bytes>(500, c.packet));
    // A node behind the same address is answered at once.
    auto honest = peer(true, "127.0.0.30");
    hello(*honest);
  }
}

// One registered identity's own HELLOs, sent at 1,000 a second from an address that honest nodes
// share (a NAT, or a spoofed source), spend at most that identity's share of the address's HELLO
// rate: older ones and copies of the one accepted spend none of it. The nodes behind the address
// still get in with their first HELLO and keep their super peer.
TEST_F(SuperPeerAttack, OneIdentitysHellosDoNotSpendTheRateOfItsAddress) {
  const std::string shared = "127.0.0.70";
  const Identity attacker_id = *Identity::generate(kDifficulty);
  struct Case {
    const char* what;
    // The flood's HELLOs, given the time of the attacker's HELLO accepted last.
    std::function<std::vector<Bytes>(const Peer& attacker, std::uint64_t accepted)> packets;
  };
  const Case cases[] = {
      {"older HELLOs of its own", [&](const Peer& a, std::uint64_t t) { return std::vector<Bytes>{a.hello_sp(sp(), t - 1000)}; }},
      {"copies of its HELLO accepted", [&](const Peer& a, std::uint64_t t) { return std::vector<Bytes>{a.hello_sp(sp(), t)}; }},
      {"newer HELLOs, each a new one",
       [&](const Peer& a, std::uint64_t t) {
         std::vector<Bytes> out;
         for (std::uint64_t i = 1; i <= 30'000; ++i) out.push_back(a.hello_sp(sp(), t + i));
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    // The attacker registers from an address of its own, then sends from the shared one.
    Peer registered_from(io_, attacker_id, kNetwork, true, "127.0.0.9");
    const std::uint64_t accepted = raw::now_us();
    hello(registered_from, accepted);
    auto resident = peer(true, shared);
    hello(*resident);
    std::vector<std::unique_ptr<Peer>> flooder;
    flooder.push_back(std::make_unique<Peer>(io_, attacker_id, kNetwork, true, shared));
    const auto packets = c.packets(*flooder[0], accepted);
    std::atomic<std::size_t> sent{0};
    auto flood = paced_flood(flooder, packets, 1000, sent);
    // Past the address's burst (twice its rate of 100 a second).
    ASSERT_TRUE(raw::eventually([&] { return sent.load() >= 1000; }));
    auto newcomer = peer(true, shared);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(hello_within(*newcomer, 5s, 1s)) << "the newcomer behind the address did not get in";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "its first HELLO was not answered";
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(hello_within(*resident, 1s, 1s)) << "the node behind the address lost its super peer";
    }
    EXPECT_TRUE(relayed(*newcomer, *resident));
    flood.request_stop();
    flood.join();
    server_.reset();
  }
}

// A full table of identities that only announce themselves keeps no newcomer or returning node
// out: such identities give way, least recently heard first; nodes in use stay.
TEST_F(SuperPeerAttack, FullTableMakesRoomOverIdentitiesThatOnlyAnnounce) {
  auto [a, b] = small_table_with_a_pair_in_use(8);
  // Six identities fill the table and announce themselves again and again.
  std::vector<std::unique_ptr<Peer>> announcers;
  for (int i = 0; i < 6; ++i) announcers.push_back(peer(true, "127.0.0.7"));
  for (int round = 0; round < 3; ++round) {
    for (auto& p : announcers) hello(*p);
  }
  ASSERT_EQ(server_->known_nodes(), 8u);
  // A newcomer gets in.
  auto newcomer = peer(true, "127.0.0.8");
  hello(*newcomer);
  // More announcing identities than the table holds: none is refused, none pushes out the
  // nodes in use.
  std::vector<std::unique_ptr<Peer>> more;
  for (int i = 0; i < 20; ++i) {
    more.push_back(peer(true, "127.0.0.9"));
    hello(*more.back());
  }
  EXPECT_EQ(server_->stats().hellos_refused, 0u);
  EXPECT_EQ(server_->known_nodes(), 8u);
  EXPECT_TRUE(relayed(*a, *b));
  EXPECT_TRUE(relayed(*b, *a));
  // The newcomer, pushed out meanwhile, comes back.
  hello(*newcomer);
  EXPECT_TRUE(relayed(*a, *newcomer));
}

// A spoofed HELLO registers an identity at a victim's address; relayed messages that name that
// identity as their sender must not make the super peer send the victim more than the attacker
// sent, whether they come from elsewhere or carry the victim's address too.
TEST_F(SuperPeerAttack, UnitesAreNotAmplifiedTowardsASpoofedAddress) {
  start();
  // Nodes whose introductions are large: 31 announced IPv6 endpoints each.
  std::vector<p2p::Endpoint> many;
  for (int i = 0; i < 31; ++i) {
    many.emplace_back(raw::asio::ip::make_address("2001:db8::" + std::to_string(i + 1)), 4000 + i);
  }
  std::vector<std::unique_ptr<Peer>> nodes;
  for (int i = 0; i < 16; ++i) {
    nodes.push_back(peer());
    nodes.back()->send(nodes.back()->hello_sp(sp(), raw::now_us(), many), sp_udp());
    ASSERT_TRUE(nodes.back()->recv_until([](const Bytes& b) { return raw::type_of(b) == 0; }));
  }
  enum class From { Victim, Elsewhere, ElsewhereWithACopyOfTheHello };
  for (const From from : {From::Victim, From::Elsewhere, From::ElsewhereWithACopyOfTheHello}) {
    SCOPED_TRACE(from == From::Victim      ? "relayed messages from the victim's address"
                 : from == From::Elsewhere ? "relayed messages from elsewhere"
                                           : "relayed messages from where a copy of the HELLO came from too");
    // The victim's socket stands for its address: what leaves it is what the attacker spoofed.
    const Identity attacker_id = *Identity::generate(kDifficulty);
    Peer victim(io_, attacker_id, kNetwork, true, "127.0.0.60");
    Peer attacker(io_, attacker_id, kNetwork, true, "127.0.0.61");
    Peer& relays_from = from == From::Victim ? victim : attacker;
    std::size_t attacker_bytes = 0;
    const Bytes spoofed_hello = victim.hello_sp(sp(), raw::now_us());
    const std::uint64_t answered_before = server_->stats().hellos_answered;
    victim.send(spoofed_hello, sp_udp());
    attacker_bytes += spoofed_hello.size();
    ASSERT_TRUE(server_->wait_for([&](const SuperPeerStats& s) { return s.hellos_answered > answered_before; }, 10s));
    if (from == From::ElsewhereWithACopyOfTheHello) {
      attacker.send(spoofed_hello, sp_udp());
      attacker_bytes += spoofed_hello.size();
      ASSERT_TRUE(attacker.recv_until([](const Bytes& b) { return raw::type_of(b) == 0; })) << "no ACK to the copy";
    }
    const std::uint64_t relayed_before = server_->stats().relayed_udp;
    for (auto& n : nodes) {
      const Bytes app = relays_from.app(n->pk(), {});
      relays_from.send(app, sp_udp());
      attacker_bytes += app.size();
    }
    ASSERT_TRUE(server_->wait_for(
        [&](const SuperPeerStats& s) { return s.relayed_udp >= relayed_before + nodes.size(); }, 10s));
    std::size_t victim_bytes = 0;
    while (auto d = victim.recv(300ms)) victim_bytes += d->size();
    EXPECT_LE(victim_bytes, attacker_bytes);
    for (auto& n : nodes) n->drain();
  }
}

// A copy of a TCP-only node's HELLO sent over UDP gives the node no UDP address: once its link
// is gone, its relayed traffic goes nowhere rather than to whoever sent the copy.
TEST_F(SuperPeerAttack, UdpCopyOfATcpOnlyNodesHelloGivesItNoUdpAddress) {
  start();
  auto victim = peer();
  const std::uint64_t t = raw::now_us();
  ASSERT_TRUE(greet_over_tcp(*victim, t));
  auto attacker = impostor(*victim);
  attacker->send(victim->hello_sp(sp(), t), sp_udp());
  auto other = peer();
  hello(*other);
  EXPECT_TRUE(server_->wait_for([](const SuperPeerStats& s) { return s.hellos_answered + s.hellos_refused >= 3; }, 5s));
  victim->tcp_socket().close();
  ASSERT_TRUE(server_->wait_for([](const SuperPeerStats& s) { return s.tcp_links == 0; }, 5s));
  const Bytes app = other->app(victim->pk(), {1, 2, 3});
  other->send(app, sp_udp());
  EXPECT_FALSE(attacker->recv_until([&](const Bytes& b) { return b == app; }, 500ms))
      << "the copy's sender got the node's traffic";
}

// The TCP fall-back cannot be filled by links that never bring a HELLO, nor by one identity
// greeting many links (with copies of one HELLO, or with newer ones), nor kept by links that
// send only empty frames: honest nodes still get a link.
TEST_F(SuperPeerAttack, TcpLinksCannotLockTheFallBack) {
  start([](SuperPeerOptions& o) {
    o.max_tcp_links = 16;
    o.max_tcp_links_per_source = 4;
    o.tcp_idle_timeout = 1500ms;
  });
  // 16 links from four sources that never greet.
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(peer(true, "127.0.0." + std::to_string(10 + i / 4)));
    ASSERT_FALSE(silent.back()->connect(server_->tcp_endpoint()));
  }
  ASSERT_TRUE(server_->wait_for([](const SuperPeerStats& s) { return s.tcp_links == 16; }, 5s));
  auto honest = peer(true, "127.0.0.20");
  EXPECT_TRUE(greet_over_tcp(*honest)) << "links that never greet locked the honest node out";

  // One identity greets a link, then sends copies of that HELLO on more links: the copies are
  // not answered, and those links hold no place an honest node needs.
  const Identity x = *Identity::generate(kDifficulty);
  const std::uint64_t t = raw::now_us();
  std::vector<std::unique_ptr<Peer>> copies;
  for (int i = 0; i < 8; ++i) {
    copies.push_back(std::make_unique<Peer>(io_, x, kNetwork, true, "127.0.0." + std::to_string(21 + i / 4)));
  }
  ASSERT_TRUE(greet_over_tcp(*copies[0], t)) << "the first link was not answered";
  for (std::size_t i = 1; i < copies.size(); ++i) {
    ASSERT_FALSE(copies[i]->connect(server_->tcp_endpoint()));
    copies[i]->send_frame(copies[i]->hello_sp(sp(), t));
  }
  for (std::size_t i = 1; i < copies.size(); ++i) {
    EXPECT_FALSE(copies[i]->recv_frame(200ms)) << "copy " << i << " was answered";
  }
  auto honest2 = peer(true, "127.0.0.30");
  EXPECT_TRUE(greet_over_tcp(*honest2)) << "links with copies of one HELLO locked the honest node out";

  // A newer HELLO of the identity on another link moves it there and closes its old link.
  auto moved = std::make_unique<Peer>(io_, x, kNetwork, true, "127.0.0.31");
  ASSERT_TRUE(greet_over_tcp(*moved));
  EXPECT_TRUE(copies[0]->link_closed(3s)) << "one identity kept two links";

  // Empty frames are not activity: the link that sends only those is closed after the idle
  // time, while an honest node's HELLOs keep its link.
  auto honest3 = peer(true, "127.0.0.32");
  ASSERT_TRUE(greet_over_tcp(*honest3));
  const auto end = std::chrono::steady_clock::now() + 8s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < end) {
    moved->send_frame({});
    honest3->send_frame(honest3->hello_sp(sp(), raw::now_us()));
    ASSERT_TRUE(honest3->recv_frame(3s)) << "the honest node's link was closed";
    closed = moved->link_closed(250ms);
  }
  EXPECT_TRUE(closed) << "empty frames kept a link alive";
}

// The super peer program (the built super_peer) in a directory of its own, started under the
// descriptor limits given (soft, hard), else this process's; stopped with SIGTERM, and killed when
// it does not end within 10 s.
class SuperPeerProgram {
 public:
  explicit SuperPeerProgram(std::optional<std::pair<rlim_t, rlim_t>> limit) {
    std::vector<std::string> args = {VELARIX_SUPER_PEER_PROGRAM, "--key-file", "super_peer.key", "--port", "0",
                                     "--min-pow-difficulty", std::to_string(kDifficulty)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = dir_.path().string(), err_path = dir_.file("stderr");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec.
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      if (limit) {
        const rlimit l{limit->first, limit->second};
        if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Its address, one line on standard output once it listens.
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && raw::readable(out[0], 10s) && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    if (auto u = p2p::SuperPeerUrl::parse(line.substr(0, line.find('\n')))) url_ = *u;
  }
  ~SuperPeerProgram() { stop(); }
  SuperPeerProgram(const SuperPeerProgram&) = delete;
  SuperPeerProgram& operator=(const SuperPeerProgram&) = delete;

  pid_t pid() const { return pid_; }
  const std::optional<p2p::SuperPeerUrl>& url() const { return url_; }
  raw::tcp::endpoint tcp_endpoint() const { return {raw::asio::ip::make_address(url_->host()), url_->port()}; }
  // The soft limit on its open files, as the system reports it.
  long open_files_limit() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("Max open files", 0) == 0) return std::stol(l.substr(std::string("Max open files").size()));
    }
    return -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0 || !raw::readable(pidfd, 10s)) {
      ADD_FAILURE() << "super_peer did not stop within 10 s";
      ::kill(pid_, SIGKILL);
    }
    if (pidfd >= 0) ::close(pidfd);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // What it logged (standard error).
  std::string log() const { return read_text(dir_.file("stderr")); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<p2p::SuperPeerUrl> url_;
};

// Links that never send a byte, more than the super peer's descriptors allow, keep no node out of
// its TCP fall-back, and cost a few log lines at most: the program takes the hard descriptor
// limit and fits its link cap to it (saying so once), and an accept that fails for want of
// descriptors makes room by closing the oldest link that has not greeted.
TEST(SuperPeerProgramAttack, IdleLinksBeyondItsDescriptorsKeepNoNodeOut) {
  struct Case {
    const char* what;
    std::optional<std::pair<rlim_t, rlim_t>> start_limit;
    bool lowered_while_running;
  };
  const Case cases[] = {
      {"started with a soft limit of 128 descriptors and a hard one of 256", std::pair<rlim_t, rlim_t>{128, 256}, false},
      {"its limit lowered to 256 descriptors while it runs", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer opens a pipe to look at memory before it reports on an object's type; in a
    // process out of descriptors that fails, and it reports a fault that is not there.
    if (c.lowered_while_running) {
      std::cout << "skipped case '" << c.what << "': the sanitizer runtime needs descriptors of its own\n";
      continue;
    }
#endif
    SuperPeerProgram program(c.start_limit);
    ASSERT_TRUE(program.url()) << program.log();
    if (c.lowered_while_running) {
      const rlimit l{256, 256};
      ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &l, nullptr), 0) << std::strerror(errno);
    }
    EXPECT_EQ(program.open_files_limit(), 256);
    raw::asio::io_context io;
    // 20 sources with 16 links each (what one source may hold), none of which ever sends a byte.
    std::vector<raw::tcp::socket> idle;
    for (int i = 0; i < 320; ++i) {
      raw::tcp::socket s(io);
      boost::system::error_code ec;
      s.open(raw::tcp::v4(), ec);
      if (!ec) s.bind({raw::asio::ip::make_address("127.0.0." + std::to_string(100 + i / 16)), 0}, ec);
      if (!ec) s.connect(program.tcp_endpoint(), ec);
      ASSERT_FALSE(ec) << "link " << i << ": " << ec.message();
      idle.push_back(std::move(s));
    }
    for (int i = 0; i < 3; ++i) {
      Peer honest(io, *Identity::generate(kDifficulty), program.url()->network_id(), true,
                  "127.0.0." + std::to_string(140 + i));
      ASSERT_FALSE(honest.connect(program.tcp_endpoint()));
      honest.send_frame(honest.hello_sp(program.url()->pk(), raw::now_us()));
      const auto ack = honest.recv_frame(3s);
      EXPECT_TRUE(ack && raw::type_of(*ack) == 0) << "honest TCP HELLO " << i << " was not answered";
    }
    program.stop();
    const std::string log = program.log();
    std::size_t lines = 0, cap_lines = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l); ++lines) cap_lines += l.find("descriptor limit") != std::string::npos;
    EXPECT_LE(lines, 6u) << log;
    EXPECT_EQ(cap_lines, c.start_limit ? 1u : 0u) << log;
  }
}

}  // namespace
}  // namespace velarix::test
