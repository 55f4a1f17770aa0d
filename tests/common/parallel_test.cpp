/*
 * Checks how the thread count is chosen and how the parallel helpers obey it. A count can come
 * from the environment text set through tw_thread_env, from an argument to tw_parallel_for or from
 * a scoped cap. The loop and pair tests let the bodies record what happened, as run counters,
 * thread ids or a peak of bodies in flight, and compare once the call has returned. The bodies
 * capture locals by reference, so the calls must not return before their work is done.
 */
#include "common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace {

// The whole text must be a number: "3x" and " 4" give 0, as do null, empty, zero and negative
// input. A number that is too large is capped, so 99999999999, which does not fit in 32 bits,
// gives 256 and not a wrapped value.
TEST(Parallel, ThreadCountFromTheEnvironment) {
  struct {
    const char* text;
    int want;
  } cases[] = {{"1", 1},  {"8", 8},  {"0", 0},  {"", 0},
               {"-2", 0}, {"3x", 0}, {" 4", 0}, {"99999999999", 256}};
  for (const auto& c : cases) EXPECT_EQ(tw_parse_thread_count(c.text), c.want) << c.text;
  EXPECT_EQ(tw_parse_thread_count(nullptr), 0);
  {
    tw_thread_env env("3");
    EXPECT_EQ(tw_thread_count(), 3);
  }
  tw_thread_env env("junk");  // ignored: every processor we may use
  EXPECT_GE(tw_thread_count(), 1);
}

// Every item runs exactly once; the in-order step sees every item in
// ascending order, on the calling thread, after its body finished.
TEST(Parallel, EveryItemOnceAndJoinedInOrderOnTheCallingThread) {
  for (const char* threads : {"1", "2", "8"}) {
    tw_thread_env env(threads);
    for (int64_t n : {0, 1, 7, 1000}) {
      // Sized at construction because atomics can be neither copied nor moved, so the vector could
      // not grow later.
      std::vector<std::atomic<int>> runs(static_cast<size_t>(n));
      std::vector<int64_t> order;
      const std::thread::id caller = std::this_thread::get_id();
      bool all_on_caller = true, body_before_join = true;
      tw_parallel_for(
          n, [&](int64_t i) { runs[static_cast<size_t>(i)].fetch_add(1); },
          [&](int64_t i) {
            // The flags and order are plain variables written without a lock, which relies on this
            // step staying on the calling thread.
            all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
            body_before_join = body_before_join && runs[static_cast<size_t>(i)].load() == 1;
            order.push_back(i);
          });
      // Stops the test on a mismatch, since the loop below indexes order up to n.
      ASSERT_EQ(order.size(), static_cast<size_t>(n)) << threads;
      for (int64_t i = 0; i < n; ++i) {
        EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1);
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
      }
      EXPECT_TRUE(all_on_caller);
      EXPECT_TRUE(body_before_join);
    }
  }
}

TEST(Parallel, OneThreadKeepsEverythingOnTheCaller) {
  tw_thread_env env("1");
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  tw_parallel_for(50,
                  [&](int64_t) { elsewhere = elsewhere || std::this_thread::get_id() != caller; });
  tw_parallel_pair([&] { elsewhere = elsewhere || std::this_thread::get_id() != caller; },
                   [&] { elsewhere = elsewhere || std::this_thread::get_id() != caller; });
  EXPECT_FALSE(elsewhere);
}

TEST(Parallel, PairRunsBothBeforeReturning) {
  for (const char* threads : {"1", "4"}) {
    tw_thread_env env(threads);
    std::atomic<int> a{0}, b{0};
    tw_parallel_pair([&] { a = 1; }, [&] { b = 2; });
    // Only both bodies together give 3; one alone leaves 1 or 2.
    EXPECT_EQ(a.load() + b.load(), 3) << threads;
  }
}

}  // namespace

namespace {

// A loop told its thread count (a program's --jobs) uses that many threads
// whatever TW_THREADS says; a cap scope restores the thread's cap.
TEST(Parallel, AskedThreadCountAndScopedCap) {
  tw_thread_env env("1");
  for (int asked : {1, 3}) {
    std::atomic<int> busy{0}, most{0};
    tw_parallel_for(
        12,
        [&](int64_t) {
          const int now = ++busy;
          // Raises the peak without a lock. If another thread changes most first, the failed
          // exchange reloads m: with now 2 and m 1, finding 2 there ends the loop.
          int m = most.load();
          while (now > m && !most.compare_exchange_weak(m, now)) {}
          // Holds the body open so that others overlap it; with instant bodies one thread might
          // take all 12 items and the peak would stay at 1.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          --busy;
        },
        nullptr, asked);
    EXPECT_LE(most.load(), asked);
    if (asked > 1) {
      EXPECT_GT(most.load(), 1);
    }
  }
  tw_thread_env eight("8");
  {
    tw_thread_cap_scope outer(4);
    {
      tw_thread_cap_scope inner(1);
      EXPECT_EQ(tw_thread_count(), 1);
    }
    EXPECT_EQ(tw_thread_count(), 4);
  }
  EXPECT_EQ(tw_thread_count(), 8);
}

}  // namespace
