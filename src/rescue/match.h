// Matching: the candidates of every pass and recording grouped into the
// tape's blocks (by position within a recording; across recordings by
// lining the block sequences up by content and order), each block
// resolved, and the blocks put into files by position.
#pragma once
#include "rescue/rescue.h"

// Fills result->blocks, files, unplaced, foreign and counts from
// result->candidates.
void tr_match(tr_result* result, bool repair);
