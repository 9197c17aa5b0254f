#pragma once
// The lines said once per version of a document from a server or a file: its
// unknown keys, that this node is no member of the network, that it is a
// gateway in it. A server that changes its document at every tick would have
// them said at every tick, so they have a budget: kLinesPerDocument lines per
// window for each document and kLinesOverall for all of them together. The
// count of the lines a budget held back is written before its next line let
// through, or at the first step after its window ended.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "util/log.h"
#include "util/log_limiter.h"

namespace velarix::agent {

class DocumentLog {
 public:
  // A document's lines: one version's worth (32 unknown keys, their count and
  // one more line) and a little more.
  static constexpr std::uint32_t kLinesPerDocument = 40;
  static constexpr std::uint32_t kLinesOverall = 100;
  static constexpr std::chrono::minutes kWindow{10};
  // What the overall count line calls the lines it held back.
  static constexpr std::string_view kOverall = "network documents";

  // One document's budget, made at its first line; copies of the record it
  // is kept in share it.
  using Budget = std::shared_ptr<p2p::util::LogLimiter>;

  DocumentLog() : DocumentLog(kWindow) {}
  explicit DocumentLog(std::chrono::milliseconds window)
      : window_(window), overall_(std::make_unique<p2p::util::LogLimiter>(kLinesOverall, window)) {}

  // Writes a line about the document of `budget`, whose count line calls its
  // lines `what`: `write` runs (and formats) only when the line's level is on
  // and both the document's budget and the overall one allow it.
  template <class Write>
  void write(Budget& budget, std::string_view what, spdlog::level::level_enum level, Write&& write) {
    if (!budget) budget = std::make_shared<p2p::util::LogLimiter>(kLinesPerDocument, window_);
    p2p::util::limited_log_with(*budget, level, what, [&] {
      p2p::util::limited_log_with(*overall_, level, kOverall, std::forward<Write>(write));
    });
  }

  // The same for WARN lines written as UnknownKeyList::warn writes them.
  auto warnings(Budget& budget, std::string_view what) {
    return [this, &budget, what](auto&& write) {
      this->write(budget, what, spdlog::level::warn, std::forward<decltype(write)>(write));
    };
  }

  // Writes the count of the lines `budget` held back in a window that has ended.
  static void write_held_back(const Budget& budget, std::string_view what) {
    if (budget && std::chrono::steady_clock::now() >= budget->window_end()) {
      p2p::util::log_suppressed(spdlog::level::warn, budget->take_suppressed(), what);
    }
  }
  // The same for the overall budget.
  void write_held_back() const {
    if (std::chrono::steady_clock::now() >= overall_->window_end()) {
      p2p::util::log_suppressed(spdlog::level::warn, overall_->take_suppressed(), kOverall);
    }
  }

 private:
  std::chrono::milliseconds window_;
  std::unique_ptr<p2p::util::LogLimiter> overall_;  // the limiter does not move
};

}  // namespace velarix::agent
