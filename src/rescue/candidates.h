// From a pass's stream to block candidates: every stretch of framed bytes
// between carrier or silence, with its soft values and the timing around it.
#pragma once
#include <vector>

#include "rescue/rescue.h"

// Stretches shorter than this are noise, not blocks (a header alone is 22
// bytes or more).
inline constexpr size_t TR_CANDIDATE_MIN_BYTES = 8;

void tr_candidates_of(const tr_pass_run& run, std::vector<tr_candidate>* out);
