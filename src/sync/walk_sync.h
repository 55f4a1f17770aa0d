// Walk sync: atoms placed straight from the waveform peaks of a span, and
// the interpolation of atoms that the waveform did not show.
#pragma once
#include <cstdint>

#include "inspect/inspect.h"
#include "records/spans.h"
#include "sync/walk_features.h"

int tw_sync_walk_features_to_cycles(const tw_walk_feature_t* f, int64_t n, int rate, float speed,
                                    int8_t phase_ix, tw_atom_t** atoms_out, int32_t* count_out);
int tw_spans_walk_interp_absent_cycs(tw_inspect_block_t* insp, tw_span_t* spans, int count,
                                     int rate);
int walk_span_cycs_interpolate_sync(tw_span_t* span, int rate);
