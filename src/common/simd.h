// Run-time choice between the AVX2+FMA kernels and their portable twins.
// Both give bit-identical results; the choice only changes speed.
#pragma once

// A single-precision value given to a kernel as eight equal lanes.
struct alignas(32) tw_v8f {
  float v[8];
};
inline tw_v8f tw_v8f_set1(float x) {
  tw_v8f r;
  for (float& e : r.v) e = x;
  return r;
}

// True when the processor has AVX2 and FMA and the fast path is not
// switched off.
bool tw_simd_fast();
// Tests and benchmarks force the portable path with true.
void tw_simd_force_portable(bool portable_only);

// Marks a function compiled for AVX2+FMA; call it only when
// tw_simd_fast() is true.
#if defined(__x86_64__) || defined(__i386__)
#define TW_HAVE_X86_SIMD 1
#define TW_TARGET_AVX2 __attribute__((target("avx2,fma")))
#else
#define TW_HAVE_X86_SIMD 0
#define TW_TARGET_AVX2
#endif
