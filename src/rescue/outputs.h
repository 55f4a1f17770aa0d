// The output files: UEF, re-timed CSW and FREXO of the merged tape, and the
// JSON report. Each is written to a temporary name in its folder and
// renamed into place, so a failed write leaves no partial file and an
// earlier file whole.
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

// Writes `bytes` to `path` through a temporary file beside it. Refuses an
// existing file unless `force`. False with a reason in *err.
bool tr_write_file(const std::string& path, const std::vector<uint8_t>& bytes, bool force,
                   std::string* err);

// Test hook: the n-th write from now on (1 = the next) fails part-way, as
// on a full device; 0 switches it off.
void tr_write_fail_at(int n);
