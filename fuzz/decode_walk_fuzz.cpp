// The decoding run's target with "-s walk".
#define TW_FUZZ_SYNC "walk"
#include "decode_fuzz.cpp"
