/*
 * Every block is made by tw_alloc, which asks the injection guard first and then counts the block
 * as live until tw_free. The zeroing, copying and resizing calls build on it, so each of them
 * counts as one allocation call.
 */
#include "common/aligned.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
// Atomic: decoding passes may allocate on several threads at once.
std::atomic<long long> g_fail_at{0};
std::atomic<long long> g_calls{0};
std::atomic<long long> g_live{0};
}  // namespace

bool tw_alloc_should_fail() {
  ++g_calls;
  long long n = g_fail_at.load();
  // Counts down to 0 and stays there. After tw_alloc_fail_at(3) the calls see 3, 2 and 1, and just
  // the third fails; a lost race reloads n and tries again.
  while (n > 0 && !g_fail_at.compare_exchange_weak(n, n - 1)) {}
  return n == 1;
}

void tw_alloc_fail_at(long long n) { g_fail_at = n > 0 ? n : 0; }
long long tw_alloc_calls() { return g_calls; }
void tw_alloc_reset_calls() { g_calls = 0; }
long long tw_alloc_live() { return g_live; }

void* tw_alloc(size_t bytes) {
  if (tw_alloc_should_fail()) return nullptr;
  // aligned_alloc wants a multiple of the alignment.
  size_t rounded = (bytes + TW_ALIGN - 1) / TW_ALIGN * TW_ALIGN;
  if (rounded < bytes) return nullptr;  // overflow
  if (rounded == 0) rounded = TW_ALIGN;
  void* p = std::aligned_alloc(TW_ALIGN, rounded);
  if (p) ++g_live;
  return p;
}

void* tw_calloc(size_t bytes) {
  void* p = tw_alloc(bytes);
  if (p) std::memset(p, 0, bytes);
  return p;
}

void* tw_realloc(void* p, size_t old_bytes, size_t new_bytes) {
  // The old block is freed only after the copy, so a failure leaves it intact.
  void* q = tw_alloc(new_bytes);
  if (!q) return nullptr;
  if (p) {
    std::memcpy(q, p, old_bytes < new_bytes ? old_bytes : new_bytes);
    tw_free(p);
  }
  return q;
}

void tw_free(void* p) {
  if (p) --g_live;
  std::free(p);
}

char* tw_strdup(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(tw_alloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}
