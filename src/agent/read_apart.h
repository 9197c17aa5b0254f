#pragma once
// Reading documents from outside (network documents, the controller's
// answer, the configuration file) apart from the runtime's workers.
//
// Reading a document allocates several times its size (the TOML library's
// tree, the reader's events) and frees it again; the allocator keeps freed
// memory for reuse by the thread that freed it. Read on whichever worker runs
// the tick, a large document's reads would add up, worker by worker, to
// several times what one costs. On the runtime's bulk lane they run one at a
// time on one thread, which keeps that memory once; the waiting task holds
// no thread meanwhile.

#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.h"

namespace velarix::agent {

// What `read()` returns, read on the bulk lane of the calling task's runtime
// (on the calling task's own executor outside a runtime, as in tests that run
// an io_context of their own). `read` must not wait for anything.
template <class Read>
boost::asio::awaitable<std::invoke_result_t<Read&>> read_apart(Read read) {
  const auto lane = p2p::util::Runtime::bulk_lane_for(co_await boost::asio::this_coro::executor);
  // `read` and the result live in this frame, which waits for the reading to end.
  std::optional<std::invoke_result_t<Read&>> result;
  co_await boost::asio::co_spawn(
      p2p::util::make_task_executor(lane, p2p::util::TaskSpans::caller),
      [&read, &result]() -> boost::asio::awaitable<void> {
        result.emplace(read());
        co_return;
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace velarix::agent
