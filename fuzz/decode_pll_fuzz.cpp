// The decoding run's target with "-s pll".
#define TW_FUZZ_SYNC "pll"
#include "decode_fuzz.cpp"
