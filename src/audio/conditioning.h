// Optional treatments of the decoded audio before the analysis.
#pragma once

#include "audio/vec_buf.h"
#include "inspect/inspect.h"

int tw_run_prefilter_vector(int rate, tw_vec_buf_t* vb, tw_inspect_block_t* insp, bool progress);
void tw_normalise_vector(tw_vec_buf_t* vb, bool progress);
