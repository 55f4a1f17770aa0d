// The eight-lane row kernels of carrier preparation.
#pragma once
#include <cstdint>

// Eight-lane row kernels (rows of eight floats, 32-byte aligned). Each picks
// the AVX2+FMA path when available; both paths give the same bits.
// out = (x * x) * 2
void tw_pll_double_rows(const float* in, float* out, int64_t nrows);
// out = fma(0.48, in, 0.48 * dbl)
void tw_pll_mix_rows(const float* in, const float* dbl, float* out, int64_t nrows);
// v = v < 0 ? -1 : +1
void tw_pll_clip_rows(float* data, int64_t nrows);
