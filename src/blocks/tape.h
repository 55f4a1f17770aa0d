// What the block reporter works on: the recording as a sequence of runs of
// equal atoms (half-bits) and gaps of silence, on the sample axis of the
// original recording, whatever file it came from.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class tb_format { frexo, frexoz, csw };

// Nominal tones and the length of one atom (one 2400 Hz period, which is
// also half a 1200 Hz period).
inline constexpr double TB_F0 = 1201.9;
inline constexpr double TB_F1 = 2403.8;

enum tb_run_kind : char {
  TB_RUN_ZERO = '0',  // '0' atoms: half a 1200 Hz cycle each
  TB_RUN_ONE = '1',   // '1' atoms: one 2400 Hz cycle each
  TB_RUN_GAP = 'g',   // silence, or signal that is neither tone
};

struct tb_run {
  double start;   // sample position of the first atom, or of the gap
  double end;     // position just after the last atom, or the gap's end
  int64_t count;  // atoms in the run; 0 for a gap
  char kind;      // tb_run_kind
};

struct tb_tape {
  tb_format format = tb_format::frexo;
  int rate = 0;             // samples per second of the recording
  double duration = 0.0;    // samples covered by the runs
  int64_t data_spans = 0;   // FREXO: data and squawk spans read
  std::vector<tb_run> runs; // in recording order; neighbours never share a kind
};

const char* tb_format_name(tb_format f);

// Appends a run, merging it into the last one when both have the same kind
// (a leader right after a data span's last '1' atoms continues their run,
// so a stop bit that went to the leader is still found).
void tb_append_run(tb_tape* tape, char kind, int64_t count, double start, double end);
