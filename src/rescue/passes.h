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
  // Its working set for each sample of the piece it reads (measured peaks
  // over a ten-minute tape, rounded up): what the memory budget counts.
  int bytes_per_sample;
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
inline constexpr double TR_PIECE_SECONDS = 30.0;
inline constexpr double TR_PIECE_BEFORE = 2.0;
inline constexpr double TR_PIECE_AFTER = 6.0;

// The runs in flight are bounded by memory as well as by the threads:
// a run starts when the working sets of those in flight and its own stay
// within this budget, or when none is in flight.
inline constexpr int64_t TR_MEMORY_BUDGET = int64_t{280} << 20;

// Which runs keep their stream's events once their candidates are taken.
enum class tr_keep { none, map, all };

// Runs every pass over every recording on the one thread pool
// (common/parallel.h): up to `jobs` at once (0 for tw_thread_count()),
// fewer where the memory budget says so; `progress` draws a bar per
// recording on standard output. One run per (recording, pass, piece),
// recording by recording, passes in the order given, each reading its own
// piece of the recording. The pieces depend on the recording alone, never
// on the number of threads or the budget. `keep`: the events of every
// run, of the runs the map draws (the first recording's first pass), or
// of none.
// `thrifty`, with the demodulator first: the other passes skip a piece
// whose every block the demodulator read (whole, both CRCs passing, the
// numbers in sequence, no stray bits between them); elsewhere they all run.
void tr_run_passes(const std::vector<tr_recording>& recs, const std::vector<int>& passes, int jobs,
                   bool progress, tr_keep keep, bool thrifty, std::vector<tr_pass_run>* runs);
