/*
 * Allows the fast kernels when the processor supports them and the portable path is not forced.
 */
#include "common/simd.h"

namespace {
bool g_portable_only = false;

bool cpu_has_avx2_fma() {
#if TW_HAVE_X86_SIMD
  // Detected once, then remembered.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}
}  // namespace

bool tw_simd_fast() { return !g_portable_only && cpu_has_avx2_fma(); }
void tw_simd_force_portable(bool portable_only) { g_portable_only = portable_only; }
