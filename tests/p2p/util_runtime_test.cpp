#include "util/runtime.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "p2p/util_test_support.h"
#include "util/cancellation_token.h"
#include "util/rcu.h"

namespace velarix::p2p::util {
namespace {

using boost::asio::awaitable;
using test::Counter;

awaitable<int> add_after_hops(int a, int b) {
  // Hop through the pool a few times so the value crosses threads.
  for (int i = 0; i < 3; ++i) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return a + b;
}

TEST(UtilRuntime, StartsTheRequestedThreads) {
  Runtime rt(3);
  EXPECT_EQ(rt.thread_count(), 3u);
  Runtime def;
  EXPECT_GE(def.thread_count(), 1u);
}

TEST(UtilRuntime, BlockOnReturnsTheValue) {
  Runtime rt(4);
  EXPECT_EQ(block_on(rt, add_after_hops(2, 3)), 5);
  EXPECT_FALSE(rt.running_in_this_thread());
}

TEST(UtilRuntime, BlockOnRunsOnTheRuntime) {
  Runtime rt(2);
  const bool inside = block_on(rt, [&]() -> awaitable<bool> { co_return rt.running_in_this_thread(); }());
  EXPECT_TRUE(inside);
}

TEST(UtilRuntime, BlockOnVoidAndExpected) {
  Runtime rt(2);
  int touched = 0;
  block_on(rt, [&]() -> awaitable<void> {
    touched = 7;
    co_return;
  }());
  EXPECT_EQ(touched, 7);
  auto failed = block_on(rt, []() -> awaitable<std::expected<int, std::string>> { co_return std::unexpected("no"); }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

TEST(UtilRuntime, TryBlockOnReportsAnEscapingException) {
  Runtime rt(2);
  auto r = try_block_on(rt, []() -> awaitable<int> {
    throw std::runtime_error("boom");
    co_return 1;
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "boom");
  // The runtime is still fine.
  EXPECT_EQ(block_on(rt, add_after_hops(1, 1)), 2);
}

TEST(UtilRuntime, BlockOnFromManyHostThreadsAtOnce) {
  Runtime rt(4);
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (block_on(rt, add_after_hops(t * 1000, i)) != t * 1000 + i) ++wrong;
      }
    });
  }
  for (auto& h : hosts) h.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UtilRuntime, SpawnRunsDetachedWork) {
  Runtime rt(4);
  Counter done;
  for (int i = 0; i < 100; ++i) {
    rt.spawn(with_captures([&]() -> awaitable<void> {
      co_await add_after_hops(1, 2);
      done.add();
    }));
  }
  EXPECT_TRUE(done.wait_for(100));
}

TEST(UtilRuntime, AThrowingDetachedTaskDoesNotStopTheRuntime) {
  Runtime rt(2);
  rt.spawn([]() -> awaitable<void> {
    throw std::runtime_error("detached failure");
    co_return;
  }());
  EXPECT_EQ(block_on(rt, add_after_hops(20, 22)), 42);
}

TEST(UtilRuntime, DestroyingTheRuntimeDestroysSuspendedTasks) {
  Counter started;
  Counter dropped;
  CancellationToken never;  // outlives the runtime and is never cancelled
  {
    Runtime rt(4);
    for (int i = 0; i < 50; ++i) {
      rt.spawn([](Counter& s, Counter& d, CancellationToken token) -> awaitable<void> {
        test::DropProbe probe(d);
        s.add();
        co_await token.cancelled();
      }(started, dropped, never));
      rt.spawn([](Counter& s, Counter& d) -> awaitable<void> {
        test::DropProbe probe(d);
        s.add();
        co_await test::sleep_for(std::chrono::hours(1));
      }(started, dropped));
    }
    for (int i = 0; i < 10; ++i) {
      // The frame holds the only handle of the token it waits on.
      rt.spawn([](Counter& s, Counter& d) -> awaitable<void> {
        test::DropProbe probe(d);
        CancellationToken own;
        auto child = own.child_token();
        s.add();
        co_await child.cancelled();
      }(started, dropped));
    }
    ASSERT_TRUE(started.wait_for(110));
    EXPECT_EQ(dropped.value(), 0);
  }
  EXPECT_EQ(dropped.value(), 110);
  // Cancelling afterwards touches nothing of the dead runtime.
  never.cancel();
}

// The bulk lane is one thread of the runtime's own, the same for every caller
// and never one of the pool or of the lanes handed out in turn; an executor of
// no runtime is its own. A task waiting on it when the runtime goes is destroyed.
TEST(UtilRuntime, TheBulkLaneIsOneThreadApartFromThePoolAndTheLanes) {
  Counter dropped;
  {
    Runtime rt(4, 2);
    const auto bulk = rt.bulk_lane();
    EXPECT_EQ(rt.bulk_lane(), bulk);
    EXPECT_EQ(Runtime::bulk_lane_for(rt.executor()), boost::asio::any_io_executor(bulk));
    EXPECT_TRUE(Runtime::is_lane(bulk));
    for (int i = 0; i < 6; ++i) EXPECT_NE(rt.lane(), bulk);
    // Where tasks on the pool and on the lanes run, and where work sent to the bulk lane runs.
    const auto thread_of = [&](boost::asio::any_io_executor ex) {
      return block_on(rt, [](boost::asio::any_io_executor on) -> awaitable<std::thread::id> {
        std::thread::id id;
        co_await boost::asio::co_spawn(
            on,
            [&id]() -> awaitable<void> {
              id = std::this_thread::get_id();
              co_return;
            },
            boost::asio::use_awaitable);
        co_return id;
      }(std::move(ex)));
    };
    const std::thread::id bulk_thread = thread_of(bulk);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(thread_of(Runtime::bulk_lane_for(rt.executor())), bulk_thread);
      EXPECT_NE(thread_of(rt.executor()), bulk_thread);
      EXPECT_NE(thread_of(rt.lane()), bulk_thread);
    }
    boost::asio::io_context own;
    EXPECT_EQ(Runtime::bulk_lane_for(own.get_executor()), boost::asio::any_io_executor(own.get_executor()));

    Counter started;
    boost::asio::co_spawn(
        bulk,
        [](Counter& s, Counter& d) -> awaitable<void> {
          test::DropProbe probe(d);
          s.add();
          co_await test::sleep_for(std::chrono::hours(1));
        }(started, dropped),
        boost::asio::detached);
    ASSERT_TRUE(started.wait_for(1));
  }
  EXPECT_EQ(dropped.value(), 1);
}

// A peer's send state retired while a read section was open on a thread of no runtime holds a
// socket of the runtime's lane, and the runtime goes before that section ends. The section's
// end would destroy the socket after its context: a write into the freed reactor.
TEST(UtilRuntime, RetiredObjectsHoldingItsSocketsGoBeforeItsContexts) {
  std::atomic<bool> runtime_gone{false};
  std::atomic<int> destroyed_with_runtime{-1};  // 1: while it served the socket, 0: after
  struct Holder {
    boost::asio::ip::udp::socket* socket;
    std::atomic<bool>* gone;
    std::atomic<int>* seen;
    ~Holder() {
      const bool late = gone->load();
      seen->store(late ? 0 : 1);
      if (!late) delete socket;  // destroyed after its context it is the fault itself: kept
    }
  };
  auto rt = std::make_unique<Runtime>(1, 1);
  auto* holder = new Holder{new boost::asio::ip::udp::socket(rt->lane(), {boost::asio::ip::address_v4::loopback(), 0}),
                            &runtime_gone, &destroyed_with_runtime};

  std::atomic<bool> in_section{false};
  std::atomic<bool> leave{false};
  std::thread reader([&] {
    rcu::ReadGuard section;
    in_section = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!in_section) std::this_thread::yield();
  rcu::retire_delete(holder);
  EXPECT_EQ(destroyed_with_runtime.load(), -1) << "a section that may see it is open";

  std::thread leaver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    leave = true;
  });
  rt.reset();
  runtime_gone = true;
  leaver.join();
  reader.join();
  rcu::barrier();
  EXPECT_EQ(destroyed_with_runtime.load(), 1) << "destroyed after the runtime that served its socket";
}

}  // namespace
}  // namespace velarix::p2p::util
