// The passes: decoding runs with different methods and settings over every
// recording, side by side on threads. One row per pass.
#pragma once
#include <cstdint>
#include <vector>

#include "rescue/rescue.h"

// What sets one pass apart from another of the same decoder: for the
// decoding run, its method and options (the rest as tarnwick's defaults).
struct tr_pass_variant {
  uint8_t sync_method;   // tw_sync_method
  uint8_t phase_scheme;  // tw_phase_scheme (PLL and walk)
  bool prefilter;
};

// A decoder reads the samples of run->first, run->count (at the passes'
// rate) and leaves its code and stream in *run; it may narrow the piece to
// what it read.
using tr_decoder = void (*)(const tr_recording& rec, const tr_pass_variant& v, tr_pass_run* run);

// The two decoders: tarnwick's decoding run (soft values from its atoms)
// and the demodulator for worn tapes.
void tr_decode_run(const tr_recording& rec, const tr_pass_variant& v, tr_pass_run* run);
void tr_decode_demod(const tr_recording& rec, const tr_pass_variant& v, tr_pass_run* run);

struct tr_pass_def {
  const char* name;     // shown in the summary and the report
  const char* options;  // what it is in tarnwick's own options
  bool by_default;
  tr_decoder decoder;
  tr_pass_variant variant;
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

// Runs every pass over every recording on the one thread pool
// (common/parallel.h): `jobs` runs at once, 0 for tw_thread_count();
// `progress` draws a bar per recording on standard output. One run per (recording, pass, piece),
// recording by recording, passes in the order given. The pieces depend on
// the recording alone, never on the number of threads.
void tr_run_passes(const std::vector<tr_recording>& recs, const std::vector<int>& passes, int jobs,
                   bool progress, std::vector<tr_pass_run>* runs);
