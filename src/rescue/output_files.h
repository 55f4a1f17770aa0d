// The output files: UEF, re-timed CSW and FREXO of the merged tape, and the
// JSON report, built in memory and replaced together (files/output_set.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "rescue/rescue.h"
#include "rescue/tape_link.h"

// The merged tape: good and repaired blocks (bad ones too with keep_bad)
// in tape order, each after the carrier and silence measured before it.
tr_tape_out tr_assemble(const tr_result& r, bool keep_bad);

// FREXO text of the merged tape.
std::string tr_frexo_text(const tr_tape_out& t);
