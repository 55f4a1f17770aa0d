// The pass pool: the runs come out the same for every thread count, and
// no more threads work than TW_THREADS, the processors the process may
// use (taskset) or --jobs allow.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "rescue/passes.h"
#include "rescue/recordings.h"
#include "support/threads.h"
#include "tapegen/tapegen.h"

namespace {

std::vector<tr_recording> takes() {
  std::vector<tr_recording> recs;
  for (uint64_t seed : {1, 2, 3}) {
    tw_tape_spec spec = tw_tapegen_demo_spec();
    spec.seed = seed;
    spec.noise = 0.1;
    recs.push_back(
        tr_recording_of("take" + std::to_string(seed), spec.rate, tw_tapegen_render(spec)));
  }
  return recs;
}

std::vector<int> passes() { return {tr_pass_find("demod"), tr_pass_find("freq")}; }

int threads_now() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The most threads the process had beside the calling one and a watcher
// while the passes ran.
int helpers_during(const std::vector<tr_recording>& recs, int jobs,
                   std::vector<tr_pass_run>* runs) {
  std::atomic<bool> stop{false};
  std::atomic<int> peak{0};
  std::thread watch([&] {
    while (!stop) {
      peak = std::max(peak.load(), threads_now());
      std::this_thread::yield();
    }
  });
  while (peak.load() == 0) std::this_thread::yield();
  const int before = threads_now();
  tr_run_passes(recs, passes(), jobs, false, tr_keep::all, false, runs);
  stop = true;
  watch.join();
  return peak.load() - before;
}

void expect_same(const std::vector<tr_pass_run>& a, const std::vector<tr_pass_run>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].code, b[i].code) << i;
    const auto& x = a[i].stream.events;
    const auto& y = b[i].stream.events;
    ASSERT_EQ(x.size(), y.size()) << i;
    for (size_t k = 0; k < x.size(); ++k) {
      EXPECT_EQ(x[k].kind, y[k].kind);
      EXPECT_EQ(x[k].start, y[k].start);
      EXPECT_EQ(x[k].end, y[k].end);
      EXPECT_EQ(x[k].value, y[k].value);
      EXPECT_EQ(std::memcmp(x[k].llr, y[k].llr, sizeof x[k].llr), 0);
    }
  }
}

TEST(PassPool, SameRunsForEveryThreadCountAndNoMoreThreadsThanAllowed) {
  const std::vector<tr_recording> recs = takes();
  std::vector<tr_pass_run> first;
  for (const char* n : TW_TEST_THREAD_COUNTS) {
    tw_thread_env env(n);
    std::vector<tr_pass_run> runs;
    const int helpers = helpers_during(recs, 0, &runs);
    EXPECT_LE(helpers, std::atoi(n) - 1) << n;
    for (const tr_pass_run& r : runs) EXPECT_EQ(r.code, 0);
    if (first.empty())
      first = runs;
    else
      expect_same(first, runs);
  }
  {
    // --jobs 1 keeps every run on the calling thread.
    tw_thread_env env("8");
    std::vector<tr_pass_run> runs;
    EXPECT_EQ(helpers_during(recs, 1, &runs), 0);
    expect_same(first, runs);
  }
  // Two processors allowed (taskset -c 0,1) and no TW_THREADS: two at once.
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs three processors to narrow them to two";
  CPU_ZERO(&two);
  for (int c = 0, got = 0; c < CPU_SETSIZE && got < 2; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++got;
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  tw_thread_env env(nullptr);
  std::vector<tr_pass_run> runs;
  const int helpers = helpers_during(recs, 0, &runs);
  sched_setaffinity(0, sizeof all, &all);
  EXPECT_LE(helpers, 1);
  expect_same(first, runs);
}

}  // namespace
