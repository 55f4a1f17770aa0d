// Threads for independent work, with results that never depend on how
// many there are.
//
// A loop body run by tw_parallel_for must only compute: no printing and no
// allocation through tw_alloc (so the console text, the order of
// allocations and an injected allocation failure are the same for every
// thread count). Whatever needs either is done in the in-order step, which
// runs on the calling thread, item by item in ascending order.
#pragma once

#include <cstdint>
#include <functional>

// Threads a parallel loop may use: TW_THREADS from the environment when it
// is a positive number, otherwise every processor this process may run on.
// 1 keeps everything on the calling thread.
int tw_thread_count();

// For the calling thread only: its parallel loops use at most n threads
// (1: the calling thread alone, for work that already runs beside other
// such work); 0 lifts the cap.
void tw_thread_count_cap(int n);

// The cap of tw_thread_count_cap for as long as the scope lives; the
// thread's cap before it comes back at its end (a loop body that runs on
// the calling thread leaves the caller's own cap as it was).
class tw_thread_cap_scope {
 public:
  explicit tw_thread_cap_scope(int n);
  ~tw_thread_cap_scope();
  tw_thread_cap_scope(const tw_thread_cap_scope&) = delete;
  tw_thread_cap_scope& operator=(const tw_thread_cap_scope&) = delete;

 private:
  int saved_;
};

// Parses a TW_THREADS value; 0 when it is absent or not a positive number.
int tw_parse_thread_count(const char* text);

// Runs body(i) for every i in [0, n). The calling thread takes part. Each
// time the calling thread is between items, and at the end, in_order(i)
// (when given) is called for every finished i not yet reported, strictly
// ascending, so progress can be shown and results joined in order.
// `threads` > 0 asks for that many threads in place of tw_thread_count()
// (a program's own --jobs).
void tw_parallel_for(int64_t n, const std::function<void(int64_t)>& body,
                     const std::function<void(int64_t)>& in_order = nullptr, int threads = 0);

// Runs a and b at the same time (b on the calling thread) and returns once
// both have finished. The same rules hold for both as for a loop body,
// except that b may print and allocate.
void tw_parallel_pair(const std::function<void()>& a, const std::function<void()>& b);
