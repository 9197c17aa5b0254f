#pragma once
// A failure that comes back at every try (a super peer's name that does not resolve, an
// address that takes no connection) is said once, and then, while it lasts, as "still
// failing, N times" at most once per interval rather than at every try; a new reason is said
// at once. A success starts over.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace velarix::p2p::util {

class RepeatedFailure {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatedFailure(Clock::duration every = std::chrono::minutes(1)) : every_(every) {}

  struct Verdict {
    bool say = false;         // write a line now
    std::uint64_t times = 0;  // failures in a row, this one included
  };

  // One more failure for `reason`, at `now`.
  Verdict fail(std::string_view reason, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    ++times_;
    if (times_ == 1 || reason != reason_ || now - said_ >= every_) {
      reason_.assign(reason);
      said_ = now;
      return {true, times_};
    }
    return {false, times_};
  }

  // The failure is over, if there was one.
  void succeed() {
    std::lock_guard lock(mutex_);
    times_ = 0;
    reason_.clear();
  }

 private:
  const Clock::duration every_;
  std::mutex mutex_;
  std::uint64_t times_ = 0;
  std::string reason_;
  Clock::time_point said_{};
};

}  // namespace velarix::p2p::util
