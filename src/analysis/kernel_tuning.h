// How many independent Goertzel chains the fast kernels keep in flight.
// The results never depend on these settings; benchmarks change them to
// measure what the interleaving buys.
#pragma once
#include <cstdint>

// Rows of eight sample positions computed together by the power-track
// kernel (1 = one row at a time). Values outside 1..8 pick the default.
void tw_goertzel_set_rows_per_pass(int rows);
int tw_goertzel_rows_per_pass();

// Blocks of eight frequencies scanned together by the tape-speed kernel
// (1 = one block at a time). Values outside 1..8 pick the default.
void tw_speed_set_blocks_per_pass(int blocks);
int tw_speed_blocks_per_pass();

// The tape-speed scan's powers for nblocks blocks of eight frequencies,
// f_lo, f_lo + 1, ... Hz, over n samples: nblocks * 8 values. 0 or 24.
int tw_speed_block_powers(int rate, const float* samples, int64_t n, int f_lo, int nblocks,
                          float* powers);
