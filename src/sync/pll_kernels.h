// The eight-lane row kernels of carrier preparation.
#pragma once
#include <cstdint>

// Eight-lane row kernels (rows of eight floats, 32-byte aligned). Each picks
// the AVX2+FMA path when available; both paths give the same bits.
// out = (x * x) * 2
void tw_pll_double_rows(const float* in, float* out, int64_t nrows);
// out = fma(0.48, in, 0.48 * ((sq * sq) * 2)): the mixing of a row with a
// doubled row, the doubling done on the fly
void tw_pll_mix_doubled_rows(const float* in, const float* sq, float* out, int64_t nrows);
// Clips rows [first, first + nrows) of a buffer's lanes (rows points at row
// first) into plain order: out[l * lane_len + e] = lane l of row e < 0 ? -1 : +1
void tw_pll_clip_rows_to_lanes(const float* rows, int8_t* out, int64_t lane_len, int64_t first,
                               int64_t nrows);
