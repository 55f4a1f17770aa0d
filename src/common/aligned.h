// Every heap block of the program is 512-byte aligned (vector code needs
// at least 32). Allocation failures can be injected for tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr size_t TW_ALIGN = 512;

// nullptr on failure (or on an injected failure). Size 0 gives a valid
// minimal block so that callers need no special case.
void* tw_alloc(size_t bytes);
// Zero-filled.
void* tw_calloc(size_t bytes);
// Aligned realloc: a new block of new_bytes holding the first
// min(old_bytes, new_bytes) bytes of p. On failure returns nullptr and p
// stays valid and untouched. p may be nullptr (then old_bytes is ignored).
void* tw_realloc(void* p, size_t old_bytes, size_t new_bytes);
void tw_free(void* p);
// Aligned copy of a C string; nullptr on failure.
char* tw_strdup(const char* s);

template <class T>
T* tw_alloc_array(size_t n) {
  if (n > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T*>(tw_alloc(n * sizeof(T)));
}

// RAII holder for a block from tw_alloc: frees on every path unless
// released.
struct tw_free_deleter {
  void operator()(void* p) const { tw_free(p); }
};
template <class T>
using tw_block = std::unique_ptr<T, tw_free_deleter>;

// Failure injection (tests only): the n-th allocation call from now on
// (1 = the next) fails; 0 switches injection off. Every guarded
// allocation of the program counts, including reallocations.
void tw_alloc_fail_at(long long n);
// Number of allocation calls since the counter was last reset.
long long tw_alloc_calls();
void tw_alloc_reset_calls();
// Blocks from tw_alloc (and friends) not yet given back with tw_free: a
// run that ends with more than it started with has leaked.
long long tw_alloc_live();
// Guard for allocations that do not go through tw_alloc (libsndfile,
// zlib hooks, std containers in tools): true when this call must fail.
bool tw_alloc_should_fail();
