// The passes: decoding runs with different methods and settings over every
// recording, side by side on threads. One row per pass.
#pragma once
#include <cstdint>
#include <vector>

#include "rescue/rescue.h"

enum class tr_pass_kind : uint8_t { core, demod };

struct tr_pass_def {
  const char* name;     // shown in the summary and the report
  const char* options;  // what it is in tarnwick's own options
  bool by_default;
  tr_pass_kind kind;
  uint8_t sync_method;   // tw_sync_method
  uint8_t phase_scheme;  // tw_phase_scheme (PLL and walk)
  bool prefilter;
};

extern const tr_pass_def tr_pass_table[];
extern const int tr_pass_count;

// Row of the pass named `name`, or -1.
int tr_pass_find(const char* name);
// The default passes, in order.
std::vector<int> tr_default_passes();

// A long recording is decoded in pieces side by side: each piece owns
// this many seconds and reads a little of its neighbours on either side,
// enough for a leader before its first block and for its last block to end.
inline constexpr double TR_PIECE_SECONDS = 60.0;
inline constexpr double TR_PIECE_BEFORE = 2.0;
inline constexpr double TR_PIECE_AFTER = 6.0;

// Runs every pass over every recording; `progress` draws a bar per
// recording on standard output. One run per (recording, pass, piece),
// recording by recording, passes in the order given. The pieces depend on
// the recording alone, never on the number of threads.
void tr_run_passes(const std::vector<tr_recording>& recs, const std::vector<int>& passes, int jobs,
                   bool progress, std::vector<tr_pass_run>* runs);
