/*
 * Gives each drop kind a limiter of its own, all kept in one array behind a shared pointer so that
 * report tasks can outlive the call that started them. The write template in the header asks the
 * kind's limiter first. When that call returns true, report_at_window_end starts a detached task
 * that sleeps until the limiter's window ends. The task then writes the number of lines held back,
 * at the kind's level and under its description. level and what are plain lookups, so the line
 * itself and its count line always agree on both.
 */
#include "agent/drop_log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.h"

namespace velarix::agent {

namespace asio = boost::asio;

namespace {

// Every kind gets the same budget; only the window length comes from the DropLog constructor.
constexpr std::uint32_t kLinesPerWindow = 10;

template <std::size_t... I>
std::array<p2p::util::LogLimiter, kDropKinds> make_limiters(std::chrono::milliseconds window,
                                                            std::index_sequence<I...>) {
  return {{((void)I, p2p::util::LogLimiter(kLinesPerWindow, window))...}};
}

}  // namespace

DropLog::Limiters::Limiters(std::chrono::milliseconds window)
    : by_kind(make_limiters(window, std::make_index_sequence<kDropKinds>())) {}

DropLog::DropLog(asio::any_io_executor executor, std::chrono::milliseconds window)
    : executor_(std::move(executor)), limiters_(std::make_shared<Limiters>(window)) {}

spdlog::level::level_enum DropLog::level(DropKind kind) noexcept {
  // Undecodable drops log at error and every other kind at warn. The count line of a kind uses the
  // same level as its lines.
  return kind == DropKind::Undecodable ? spdlog::level::err : spdlog::level::warn;
}

std::string_view DropLog::what(DropKind kind) noexcept {
  switch (kind) {
    case DropKind::ReceiveChannelFull:
      return "payloads from peers dropped on a full channel";
    case DropKind::Undecodable:
      return "undecodable packets from peers";
    case DropKind::IcmpAnswerFailed:
      return "ICMP Fragmentation Needed responses not sent";
    case DropKind::NoInboundSource:
      return "packets from peers without an inbound route for their source";
    case DropKind::NoInboundDestination:
      return "packets from peers without an inbound route for their destination";
    case DropKind::SourceMismatch:
      return "packets from peers with another peer's source address";
    case DropKind::TunWriteFailed:
      return "packets not written to the TUN device";
    case DropKind::OutboundLength:
      return "packets from the TUN device longer than the MTU or shorter than their total length";
    case DropKind::LoopbackWriteFailed:
      return "loopback packets not written back to the TUN device";
    case DropKind::NoOutboundDestination:
      return "packets from the TUN device without an outbound route for their destination";
    case DropKind::NoOutboundSource:
      return "packets from the TUN device without an outbound route for their source";
    case DropKind::ChannelFull:
      return "packets from the TUN device dropped on a full channel";
    case DropKind::SendFailed:
      return "packets not sent to the overlay";
  }
  // Reached only when kind holds a value outside the enumerators, such as one cast from a bad
  // byte.
  return "dropped packets";
}

// Takes the limiters by shared pointer, so the array stays alive while the task waits, even after
// its DropLog is gone.
asio::awaitable<void> DropLog::report_held_back(std::shared_ptr<Limiters> limiters, DropKind kind) {
  auto& limiter = limiters->by_kind[static_cast<std::size_t>(kind)];
  // The deadline is the window end as read when the task starts, not when it wakes.
  asio::steady_timer timer(co_await asio::this_coro::executor, limiter.window_end());
  // as_tuple turns a failed or aborted wait into a value instead of an exception, so the count is
  // still taken and written in that case.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Lines held back since then that a line let through has not counted yet.
  p2p::util::log_suppressed(level(kind), limiter.take_suppressed(), what(kind));
}

// Once per kind and window, when its first line is held back: the task is the only
// allocation a flood costs.
void DropLog::report_at_window_end(DropKind kind) const {
  p2p::util::spawn_detached(executor_, report_held_back(limiters_, kind));
}

}  // namespace velarix::agent
