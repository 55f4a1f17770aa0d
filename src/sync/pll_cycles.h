// From a loop's oscillator phase to atom instants over one span.
#pragma once
#include <cstdint>
#include <vector>

#include "inspect/inspect.h"
#include "records/spans.h"
#include "sync/pll_loop.h"

// Runs the loop over one span of a carrier (forwards, or backwards from
// its last sample) and collects an atom at every phase boundary. The atoms
// always come out in ascending sample order. atoms_out and count_out may be
// null: the loop still runs (to stay locked) but nothing is collected.
int pll_span_get_cycs(int8_t** carrier, int64_t nsamples, int64_t len, int64_t start, bool reversed,
                      int rate, tw_pll_t* pll, int phase_ix, tw_atom_t** atoms_out,
                      int32_t* count_out, tw_inspect_block_t* insp, float* mean_lock,
                      bool progress);

// The same loop for a worker thread: no printing, no inspection tracks and
// no allocation through the program's allocator; the atoms (ascending, each
// with its lock) into *atoms when given. Returns the span's mean lock.
float pll_span_collect(const int8_t* carrier, int64_t nsamples, int64_t len, int64_t start,
                       bool reversed, tw_pll_t* pll, int phase_ix, std::vector<tw_atom_t>* atoms);

// A reversed loop that starts from a lock this poor is warned of, with the
// sync line shown again after the warning.
bool pll_rancid_lock(const tw_pll_t* pll);
void pll_print_rancid_lock(int64_t end, double lock, bool progress);
