// What a node says about a super peer that does not answer: a WARN naming its URL once the
// HELLO timeout has passed without an ACK (again only after it answered and stopped), a hint
// when what answers at its address is not the configured super peer, and a bound on those
// lines however much is sent from its address.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <sys/socket.h>

#include "common/log_capture.h"
#include "node/node.h"
#include "node_test_support.h"
#include "raw_peer.h"
#include "superpeer/super_peer_server.h"

namespace velarix::test {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using raw::Bytes;

constexpr std::uint32_t kNetwork = 0x5EA7;
constexpr std::uint64_t kHelloTimeoutMs = 1000;
constexpr char kHint[] = "may not be the super peer's";

std::shared_ptr<Node> bind_node(util::Runtime& rt, const Identity& id, const SuperPeerUrl& sp,
                                std::uint64_t interval_ms = 100) {
  auto opts = loopback_opts(id, {sp}, true, std::make_shared<RecordingSink>());
  opts.hello_timeout = kHelloTimeoutMs;
  opts.housekeeping_interval = interval_ms;
  auto node = util::block_on(rt, Node::bind(std::move(opts)));
  if (!node) throw std::runtime_error(node.error().message());
  return *node;
}

// Lines about the super peer `url` that contain `text`.
std::size_t lines_about(const LogCapture& logs, const SuperPeerUrl& url, const std::string& text) {
  const std::string name = "Super peer " + url.to_string();
  std::size_t n = 0;
  for (const auto& l : logs.lines()) {
    if (l.find(name) != std::string::npos && l.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Waits for `passes` more housekeeping passes of the node (the only one in the test).
bool passes_go_by(const LogCapture& logs, std::size_t passes) {
  const std::size_t from = logs.count("Finished housekeeping");
  return raw::eventually([&] { return logs.count("Finished housekeeping") >= from + passes; }, 30s);
}

// A loopback port where nothing listens (a socket held it a moment ago).
std::uint16_t dead_port() {
  boost::asio::io_context io;
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Whatever answers at a super peer's UDP address, played by the test: every HELLO that comes
// is handed to `reply`, and what it returns is sent back, while `answering` holds.
struct UdpResponder {
  using Reply = std::function<std::optional<Bytes>(Bytes& hello, const ip::udp::endpoint& from)>;
  explicit UdpResponder(Reply r) : reply(std::move(r)) {
    thread = std::thread([this] {
      std::array<std::uint8_t, 2048> buf;
      while (!stop) {
        if (!raw::readable(socket.native_handle(), 20ms)) continue;
        ip::udp::endpoint from;
        boost::system::error_code ec;
        const auto n = socket.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec || !answering) continue;
        Bytes hello(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (raw::type_of(hello) != static_cast<int>(MessageType::Hello)) continue;
        if (auto answer = reply(hello, from)) socket.send_to(boost::asio::buffer(*answer), from, 0, ec);
      }
    });
  }
  ~UdpResponder() {
    stop = true;
    thread.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(socket.local_endpoint().port()); }

  boost::asio::io_context io;
  ip::udp::socket socket{io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
  Reply reply;
  std::atomic<bool> answering{true};
  std::atomic<bool> stop{false};
  std::thread thread;
};

// The ACK that `as` sends in `network` to the node whose HELLO this is.
Bytes ack_from(const Identity& as, std::uint32_t network, Bytes& hello) {
  auto header = LongHeader::parse(hello);
  const PubKey node = header->sender();
  const MessageKey key = session_key(as, node);
  // The time the HELLO carries when `as` can read it; any recent time otherwise.
  std::uint64_t time = raw::now_us() - 1000;
  if (auto parsed = HelloSuperPeerMessage::parse(std::span(hello).subspan(LongHeader::kSize), *header, key)) {
    time = parsed->time();
  }
  return *AckMessage::build(network_id_from_u32(network), as.pk(), as.pow(), key, node, time);
}

// Nothing listens at the super peer's address: one WARN names it once the HELLO timeout has
// passed, and no more follow while it stays silent.
TEST(SuperPeerAnswers, NothingListeningIsWarnedAboutOnce) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  logs.clear();
  util::Runtime rt{3};
  const Identity sp = make_identity();
  const SuperPeerUrl url = super_peer_url(sp.pk(), "127.0.0.1:" + std::to_string(dead_port()), kNetwork);
  const auto bound_at = std::chrono::steady_clock::now();
  auto node = bind_node(rt, make_identity(), url);
  ASSERT_TRUE(raw::eventually([&] { return lines_about(logs, url, "does not answer") > 0; }))
      << "no line says that the super peer does not answer";
  EXPECT_GE(std::chrono::steady_clock::now() - bound_at, std::chrono::milliseconds(kHelloTimeoutMs));
  // Three more HELLO timeouts of silence.
  ASSERT_TRUE(passes_go_by(logs, 3 * kHelloTimeoutMs / 100));
  EXPECT_EQ(lines_about(logs, url, "does not answer"), 1u);
  EXPECT_EQ(lines_about(logs, url, kHint), 0u) << "nothing answered, so nothing failed authentication";
  for (const auto& l : logs.lines()) {
    if (l.find("does not answer") != std::string::npos) {
      EXPECT_EQ(l.rfind("warning ", 0), 0u) << l;
    }
  }
}

// A super peer that answered and then stopped is warned about again each time it stops, and
// said to answer once it does again.
TEST(SuperPeerAnswers, AnsweredThenStoppedIsWarnedAboutAgain) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  logs.clear();
  util::Runtime rt{3};
  const Identity sp = make_identity();
  UdpResponder responder([&](Bytes& hello, const ip::udp::endpoint&) { return ack_from(sp, kNetwork, hello); });
  const SuperPeerUrl url = super_peer_url(sp.pk(), responder.addr(), kNetwork);
  auto node = bind_node(rt, make_identity(), url);
  auto super_peer = node->peers_list().super_peer(sp.pk());
  ASSERT_TRUE(raw::eventually([&] { return super_peer->is_reachable(); }));
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    responder.answering = false;
    ASSERT_TRUE(raw::eventually([&] { return lines_about(logs, url, "does not answer") == round; }));
    responder.answering = true;
    ASSERT_TRUE(raw::eventually([&] { return lines_about(logs, url, "answers") == round; }));
  }
  ASSERT_TRUE(passes_go_by(logs, 10));
  EXPECT_EQ(lines_about(logs, url, "does not answer"), 2u);
  EXPECT_EQ(lines_about(logs, url, kHint), 0u);
}

// A super peer that answers every HELLO is never said not to answer, also when the HELLOs go
// out less often than the HELLO timeout (the ACK to the last one is older than that at the
// next pass).
TEST(SuperPeerAnswers, AnsweringSuperPeerIsNotWarnedAbout) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  for (const std::uint64_t interval_ms : {std::uint64_t{100}, 2 * kHelloTimeoutMs}) {
    SCOPED_TRACE(interval_ms);
    logs.clear();
    util::Runtime rt{3};
    const Identity sp = make_identity();
    UdpResponder responder([&](Bytes& hello, const ip::udp::endpoint&) { return ack_from(sp, kNetwork, hello); });
    const SuperPeerUrl url = super_peer_url(sp.pk(), responder.addr(), kNetwork);
    auto node = bind_node(rt, make_identity(), url, interval_ms);
    ASSERT_TRUE(passes_go_by(logs, std::max<std::size_t>(4, 3 * kHelloTimeoutMs / interval_ms)));
    EXPECT_EQ(lines_about(logs, url, "does not answer"), 0u);
  }
}

// What answers at the super peer's address is not the configured super peer: our own super
// peer with another key, or serving another network (it drops the HELLOs and closes the TCP
// link they come on), or something that answers as another key or in another network. The
// WARN says that the configured key or network id may be wrong; the end of the TCP link is an
// ERROR that names the address as such.
TEST(SuperPeerAnswers, AnotherKeyOrNetworkGivesTheHint) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  const Identity sp = make_identity();
  const Identity other = make_identity();
  struct Case {
    const char* name;
    bool real;             // our super peer, else a responder
    bool wrong_key;        // else the wrong network id
  };
  for (const Case c : {Case{"super peer, another key", true, true}, Case{"super peer, another network", true, false},
                       Case{"answers as another key", false, true}, Case{"answers in another network", false, false}}) {
    SCOPED_TRACE(c.name);
    logs.clear();
    util::Runtime rt{3};
    std::unique_ptr<SuperPeerServer> server;
    std::unique_ptr<UdpResponder> responder;
    std::string addr;
    if (c.real) {
      SuperPeerOptions so{.identity = sp, .network_id = kNetwork};
      so.min_pow_difficulty = 0;
      so.tcp_first_hello_timeout = 300ms;
      auto started = SuperPeerServer::start(rt, so);
      ASSERT_TRUE(started) << started.error();
      server = std::move(*started);
      addr = "127.0.0.1:" + std::to_string(server->udp_port());
    } else {
      // The responder is the super peer `sp` that the node is configured with; what it sends
      // comes from another key, or from another network.
      responder = std::make_unique<UdpResponder>([&, wrong_key = c.wrong_key](Bytes& hello, const ip::udp::endpoint&) {
        return wrong_key ? ack_from(other, kNetwork, hello) : ack_from(sp, kNetwork + 1, hello);
      });
      addr = responder->addr();
    }
    const SuperPeerUrl url = c.real ? super_peer_url(c.wrong_key ? other.pk() : sp.pk(), addr,
                                                     c.wrong_key ? kNetwork : kNetwork + 1)
                                    : super_peer_url(sp.pk(), addr, kNetwork);
    auto node = bind_node(rt, make_identity(), url);
    EXPECT_TRUE(raw::eventually([&] { return lines_about(logs, url, kHint) > 0; }, 15s))
        << "no line says that the configured key or network id may be wrong";
    if (c.real) {
      EXPECT_TRUE(raw::eventually([&] { return logs.count("addr=" + addr) > 0; }))
          << "the end of the TCP link is not logged with its address as a field";
      for (const auto& l : logs.lines()) {
        if (l.find(addr) != std::string::npos && l.rfind("error ", 0) == 0) {
          EXPECT_NE(l.find("addr=" + addr), std::string::npos) << l;
        }
      }
    }
    ASSERT_TRUE(passes_go_by(logs, 3 * kHelloTimeoutMs / 100));
    EXPECT_LE(lines_about(logs, url, "does not answer"), 2u);
    EXPECT_EQ(lines_about(logs, url, kHint), 1u);
  }
}

// A node made with a weaker proof of work than the super peer asks (an identity made with
// VELARIX_MIN_POW_DIFFICULTY=16 against a super peer at its default 24): the super peer says so
// at WARN, naming the node, its difficulty and the minimum, a few times a minute however often
// the node greets it; the node's hint names the proof of work beside the key and network id.
TEST(SuperPeerAnswers, WeakProofOfWorkIsSaidOnBothSides) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  logs.clear();
  constexpr std::uint8_t kMinimum = 16;
  util::Runtime rt{3};
  const Identity sp = make_identity();
  SuperPeerOptions so{.identity = sp, .network_id = kNetwork};
  so.min_pow_difficulty = kMinimum;
  so.tcp_first_hello_timeout = 300ms;
  auto server = SuperPeerServer::start(rt, so);
  ASSERT_TRUE(server) << server.error();
  const SuperPeerUrl url = super_peer_url(sp.pk(), "127.0.0.1:" + std::to_string((*server)->udp_port()), kNetwork);
  const Identity weak = weak_identity(kMinimum);
  const unsigned difficulty = weak.pow().difficulty(weak.pk());
  auto node = bind_node(rt, weak, url);

  const std::string refused = fmt::format("Super peer: refusing a HELLO from {}: proof of work below {} (its difficulty is {})",
                                          weak.pk().to_string(), kMinimum, difficulty);
  const std::string hint = fmt::format("or it asks a stronger proof of work than this node's (difficulty {})", difficulty);
  ASSERT_TRUE(raw::eventually([&] { return logs.count(refused) > 0; })) << "the super peer does not say why";
  EXPECT_TRUE(raw::eventually([&] { return lines_about(logs, url, hint) > 0; }, 15s))
      << "the node's hint does not name the proof of work";
  // Ten HELLO passes and more on every path: the refusals are said within their budget.
  ASSERT_TRUE(passes_go_by(logs, 30));
  std::size_t said = 0;
  for (const auto& l : logs.lines()) {
    if (l.find(refused) == std::string::npos) continue;
    ++said;
    EXPECT_EQ(l.rfind("warning ", 0), 0u) << l;
  }
  EXPECT_GE(said, 1u);
  EXPECT_LE(said, 10u);
}

// A node peer whose proof of work is below this node's minimum: the refusal names the peer, its
// address, its difficulty and the minimum, at WARN, within a budget of its own, so that a flood
// of other refused packets does not hide it.
TEST(SuperPeerAnswers, PeerWithAWeakProofOfWorkIsNamed) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  logs.clear();
  constexpr std::uint8_t kMinimum = 16;
  util::Runtime rt{3};
  const SuperPeerUrl url = super_peer_url(make_identity().pk(), "127.0.0.1:" + std::to_string(dead_port()), kNetwork);
  auto opts = loopback_opts(make_identity(), {url}, true, std::make_shared<RecordingSink>());
  opts.min_pow_difficulty = kMinimum;
  auto bound = util::block_on(rt, Node::bind(std::move(opts)));
  ASSERT_TRUE(bound) << bound.error().message();
  auto node = *bound;
  const auto target = node->inner()->udp_bindings()->front()->local_addr();
  boost::asio::io_context io;
  raw::Peer weak(io, weak_identity(kMinimum), kNetwork);
  raw::Peer junk(io, make_identity(), kNetwork + 1);
  const std::string named =
      fmt::format("Error processing packet from {}: Invalid proof of work: {} has difficulty {}, below the minimum {}",
                  util::net::to_string(weak.udp_local()), weak.pk().to_string(),
                  weak.id().pow().difficulty(weak.pk()), kMinimum);
  const ip::udp::endpoint to = target;
  for (int i = 0; i < 50; ++i) {
    junk.send(junk.app(node->inner()->own_key(), {1}), to);  // another network: refused too
    weak.send(weak.hello_node(node->inner()->own_key(), raw::now_us()), to);
  }
  ASSERT_TRUE(raw::eventually([&] { return logs.count(named) >= 10; })) << "the peer is not named";
  ASSERT_TRUE(raw::eventually([&] { return logs.count("Invalid network id") >= 10; }));
  EXPECT_EQ(logs.count(named), 10u);
  for (const auto& l : logs.lines()) {
    if (l.find(named) != std::string::npos) {
      EXPECT_EQ(l.rfind("warning ", 0), 0u) << l;
    }
  }
}

// An attacker that sends from the super peer's address (junk, answers under another key and in
// another network) makes the node write a few lines, not a line per packet or per pass.
TEST(SuperPeerAnswers, ForgedPacketsFromItsAddressCostAFewLines) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  logs.clear();
  util::Runtime rt{3};
  const Identity sp = make_identity();
  UdpResponder responder([](Bytes&, const ip::udp::endpoint&) { return std::nullopt; });
  const SuperPeerUrl url = super_peer_url(sp.pk(), responder.addr(), kNetwork);
  auto node = bind_node(rt, make_identity(), url);
  const auto target = node->inner()->udp_bindings()->front()->local_addr();
  const PubKey victim = node->inner()->own_key();
  boost::asio::io_context io;
  const raw::Peer other(io, make_identity(), kNetwork);
  const raw::Peer other_network(io, sp, kNetwork + 1);
  const auto started = std::chrono::steady_clock::now();
  // Five HELLO timeouts, each pass followed by a burst.
  for (std::size_t pass = 0; pass < 5 * kHelloTimeoutMs / 100; ++pass) {
    ASSERT_TRUE(passes_go_by(logs, 1));
    for (int i = 0; i < 20; ++i) {
      for (const Bytes& forged : {Bytes(100 + i, static_cast<std::uint8_t>(i)), other.ack(victim, raw::now_us() - 1000),
                                  other_network.ack(victim, raw::now_us() - 1000)}) {
        // From the responder's socket (its thread reads it): the super peer's address.
        (void)::sendto(responder.socket.native_handle(), forged.data(), forged.size(), 0, target.data(),
                       static_cast<socklen_t>(target.size()));
      }
    }
  }
  ASSERT_TRUE(passes_go_by(logs, 2));
  const auto windows = static_cast<std::size_t>((std::chrono::steady_clock::now() - started) / 10s) + 1;
  std::size_t about = 0;
  for (const auto& l : logs.lines()) {
    if (l.find("Super peer " + url.to_string()) != std::string::npos) ++about;
  }
  EXPECT_GE(about, 1u);
  EXPECT_LE(about, 2u);
  EXPECT_EQ(lines_about(logs, url, kHint), 1u);
  EXPECT_LE(logs.count("Error processing packet"), 11u * windows);
}

}  // namespace
}  // namespace velarix::test
