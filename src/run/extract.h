// The analysis: from the samples of one channel (run->src) to the checked
// span list (run->spans, run->count), as a sequence of named stages over
// the run record. An inspection write that failed without ending the
// analysis leaves its code in run->deferred.
#pragma once
#include "run/context.h"

int process_buffer_get_atoms(tw_run_t* run);
