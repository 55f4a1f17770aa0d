/*
 * Spreads independent items over the calling thread and helpers, and hands the finished ones back
 * in ascending order on the calling thread. The threads draw indices from one atomic counter and
 * set a flag per item under a mutex. Between its own items the calling thread reports the finished
 * run at the front, then waits for the rest and joins the helpers. The number of threads comes
 * from the caller, or from the environment, the usable processors and a per-thread cap.
 */
#include "common/parallel.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// More threads than this gain nothing on any machine we decode on.
constexpr int kMaxThreads = 256;

void run_serial(int64_t n, const std::function<void(int64_t)>& body,
                const std::function<void(int64_t)>& in_order) {
  for (int64_t i = 0; i < n; ++i) {
    body(i);
    if (in_order) in_order(i);
  }
}

}  // namespace

int tw_parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    // Clamping after every digit keeps v from overflowing on long input: "9999" goes 9, 99, 256,
    // 256.
    if (v > kMaxThreads) v = kMaxThreads;
  }
  return static_cast<int>(v);
}

namespace {

// Set on a thread whose work already runs beside others' (a rescue pass):
// its own loops take no more threads than this.
thread_local int t_cap = 0;

int threads_allowed() {
  const int asked = tw_parse_thread_count(std::getenv("TW_THREADS"));
  if (asked > 0) return asked;
  // The processors we may run on (taskset narrows them), not all there are.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n < kMaxThreads ? n : kMaxThreads;
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h == 0 ? 1 : (h < kMaxThreads ? static_cast<int>(h) : kMaxThreads);
}

}  // namespace

void tw_thread_count_cap(int n) { t_cap = n > 0 ? n : 0; }

tw_thread_cap_scope::tw_thread_cap_scope(int n) : saved_(t_cap) { tw_thread_count_cap(n); }
tw_thread_cap_scope::~tw_thread_cap_scope() { t_cap = saved_; }

int tw_thread_count() {
  const int n = threads_allowed();
  // The cap can only lower the count, never raise it.
  return t_cap > 0 && t_cap < n ? t_cap : n;
}

void tw_parallel_for(int64_t n, const std::function<void(int64_t)>& body,
                     const std::function<void(int64_t)>& in_order, int threads) {
  if (n <= 0) return;
  // An explicit count bypasses both TW_THREADS and the thread's cap, but not kMaxThreads.
  const int64_t asked =
      threads > 0 ? (threads < kMaxThreads ? threads : kMaxThreads) : tw_thread_count();
  const int64_t want = asked < n ? asked : n;
  if (want <= 1) return run_serial(n, body, in_order);
  std::unique_ptr<uint8_t[]> done(new (std::nothrow) uint8_t[static_cast<size_t>(n)]());
  if (!done) return run_serial(n, body, in_order);

  std::atomic<int64_t> next{0};
  std::mutex m;
  std::condition_variable cv;
  auto work = [&]() {
    for (;;) {
      // Relaxed order is enough, as the counter only gives out distinct indices; the mutex below
      // publishes the results.
      const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      body(i);
      {
        std::lock_guard<std::mutex> lk(m);
        done[static_cast<size_t>(i)] = 1;
      }
      cv.notify_all();
    }
  };

  // A thread the system refuses only means fewer helpers: the calling
  // thread does whatever is left.
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(static_cast<size_t>(want - 1));
    for (int64_t t = 1; t < want; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {}

  int64_t reported = 0;
  // With items 0, 1 and 3 finished this reports 0 and 1 and stops at 2; item 3 follows once 2 is
  // done.
  auto report_finished = [&](bool wait) {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      while (reported < n && done[static_cast<size_t>(reported)]) {
        const int64_t i = reported++;
        if (in_order) {
          // Helpers can mark items while in_order runs. The index was already advanced, and only
          // the calling thread touches it.
          lk.unlock();
          in_order(i);
          lk.lock();
        }
      }
      if (!wait || reported == n) return;
      cv.wait(lk);
    }
  };
  for (;;) {
    const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) break;
    body(i);
    {
      std::lock_guard<std::mutex> lk(m);
      done[static_cast<size_t>(i)] = 1;
    }
    report_finished(false);
  }
  // All indices are taken by now, but helpers may still be working on theirs.
  report_finished(true);
  for (std::thread& t : helpers) t.join();
}

void tw_parallel_pair(const std::function<void()>& a, const std::function<void()>& b) {
  if (tw_thread_count() > 1) {
    std::thread helper;
    try {
      helper = std::thread(a);
    } catch (const std::system_error&) {}
    // If no thread could be started, both run below on the calling thread, a before b.
    if (helper.joinable()) {
      b();
      helper.join();
      return;
    }
  }
  a();
  b();
}
