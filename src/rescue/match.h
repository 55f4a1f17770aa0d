// Matching: the candidates of every pass and recording grouped into the
// tape's blocks (by position within a recording, by file name and block
// number across recordings, by the neighbours where a header is damaged),
// each block resolved, the blocks put in tape order and into files.
#pragma once
#include "rescue/rescue.h"

// Fills result->blocks, files and counts from result->candidates.
void tr_match(tr_result* result, bool repair);
