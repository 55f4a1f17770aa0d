// A synthetic tape map laid out like a long cassette: files of 256-byte
// blocks at 1200 baud with leaders and silences between files, a level
// that drifts and drops out, a wandering speed, and blocks in every state
// (mostly good). Deterministic for a given seed.
#pragma once
#include <cstdint>

#include "tapemap/tapemap.h"

void tw_tapemap_sample(double seconds, uint64_t seed, tw_tapemap_t* out);
