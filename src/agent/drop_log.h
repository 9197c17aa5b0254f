#pragma once
// The lines the packet roads write about packets they drop. Peers and apps on the
// device choose what they send, and how often, so each kind of drop has a budget of
// its own (10 lines per 10 s): a flood of one kind neither floods the log nor hides
// the lines of another (a security violation among thousands of undecodable
// packets). The count of lines a kind held back is written when its window ends.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/log.h"
#include "util/log_limiter.h"

namespace velarix::agent {

enum class DropKind : std::uint8_t {
  // from peers, towards the TUN device
  ReceiveChannelFull,
  Undecodable,
  IcmpAnswerFailed,
  NoInboundSource,
  NoInboundDestination,
  SourceMismatch,
  TunWriteFailed,
  // from the TUN device, towards peers
  OutboundLength,
  LoopbackWriteFailed,
  NoOutboundDestination,
  NoOutboundSource,
  ChannelFull,
  SendFailed,
};
inline constexpr std::size_t kDropKinds = static_cast<std::size_t>(DropKind::SendFailed) + 1;

class DropLog {
 public:
  // Held-back counts are written by a short task on `executor` when their window ends.
  explicit DropLog(boost::asio::any_io_executor executor, std::chrono::milliseconds window = std::chrono::seconds(10));

  // Writes a line about a drop of `kind` within its budget: `write` runs (and formats) only
  // when the line's level is on and the budget allows it.
  template <class Write>
  void write(DropKind kind, Write&& write) const {
    if (p2p::util::limited_log_with(limiter(kind), level(kind), what(kind), std::forward<Write>(write))) {
      report_at_window_end(kind);
    }
  }
  // The same for a line whose arguments cost nothing to pass.
  template <class... Args>
  void line(DropKind kind, fmt::format_string<Args...> format, Args&&... args) const {
    write(kind, [&] { log::at(level(kind), format, std::forward<Args>(args)...); });
  }

  // The level of the lines of `kind`, and what its count line calls them.
  static spdlog::level::level_enum level(DropKind kind) noexcept;
  static std::string_view what(DropKind kind) noexcept;

 private:
  struct Limiters {
    explicit Limiters(std::chrono::milliseconds window);
    std::array<p2p::util::LogLimiter, kDropKinds> by_kind;
  };

  p2p::util::LogLimiter& limiter(DropKind kind) const noexcept {
    return limiters_->by_kind[static_cast<std::size_t>(kind)];
  }
  void report_at_window_end(DropKind kind) const;
  static boost::asio::awaitable<void> report_held_back(std::shared_ptr<Limiters> limiters, DropKind kind);

  boost::asio::any_io_executor executor_;
  // Shared with the reports still waiting for their window's end.
  std::shared_ptr<Limiters> limiters_;
};

}  // namespace velarix::agent
