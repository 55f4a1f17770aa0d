// The genie receiver: the ceiling a demodulator is measured against. It is
// given what no real receiver has, the true bit timing and the recording
// re-made without its additive noise (hiss, in-band noise, clicks,
// crackle, quantisation), and decides each bit by a coherent matched
// filter between the bit's clean waveform and its flipped twin (both with
// their true neighbours, through the same worn channel).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tapegen/tapegen.h"

struct tw_genie_block {
  int64_t bits = 0;         // data bits of the block (8 per byte)
  int64_t errors = 0;       // of them decided wrongly
  bool ok = false;          // no error
  bool repairable = false;  // at most two errors, all among its twelve least sure bits
};

struct tw_genie_result {
  double noise_rms = 0.0;  // of the residual over the data, per channel sample
  int64_t bits = 0, errors = 0;
  std::vector<tw_genie_block> blocks;  // the data segments in order (those of the truth)
};

void tw_tapegen_genie(const tw_tape_spec& spec, tw_genie_result* out);
std::string tw_tapegen_genie_json(const tw_genie_result& r);
