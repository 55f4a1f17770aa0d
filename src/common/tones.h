// The two tones of the 1200-baud cassette format, and the values derived
// from them. A 0-bit is one cycle of the low tone, a 1-bit two cycles of
// the high tone (the leader is the high tone). The analysis works in
// single precision with these exact float values; the block layer, the
// demodulator and the tools take the double ones.
#pragma once

inline constexpr float TW_TONE0_HZ = 1201.9f;
inline constexpr float TW_TONE1_HZ = 2403.8f;
inline constexpr double TW_TONE0_HZ_D = 1201.9;
inline constexpr double TW_TONE1_HZ_D = 2403.8;

// Half cycles of the high tone per second: the walk and frequency methods
// measure in half cycles.
inline constexpr float TW_TONE1_HALF_CYCLES_HZ = 2.0f * TW_TONE1_HZ;
// One period of the low tone, seconds: the Goertzel window.
inline constexpr float TW_TONE0_PERIOD_S = 1.0f / TW_TONE0_HZ;
// pi times each tone: the Goertzel coefficient is 2 cos(pi f / (rate / 2)).
inline constexpr float TW_PI_F = 3.14159274f;
inline constexpr float TW_TONE0_PI_HZ = TW_PI_F * TW_TONE0_HZ;
inline constexpr float TW_TONE1_PI_HZ = TW_PI_F * TW_TONE1_HZ;

// The derived values are the exact floats the analysis has always used.
static_assert(TW_TONE1_HALF_CYCLES_HZ == 4807.6f);
static_assert(TW_TONE0_PERIOD_S == 0.00083201594f);
static_assert(TW_TONE0_PI_HZ == 3775.8804f);
static_assert(TW_TONE1_PI_HZ == 7551.7607f);
