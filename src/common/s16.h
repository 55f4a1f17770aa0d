// Samples in [-1, 1] to signed 16-bit: clamped (with a warning), then
// rounded from x * 32767; not a number gives 0.
#pragma once
#include <cstdint>

int16_t tw_float_to_s16(float x);
int16_t tw_double_to_s16(double d);
