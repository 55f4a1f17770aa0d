// The JSON report (per file and block: time, name, number, length,
// addresses, flags, CRC results, state, which passes and recordings gave
// it) and the summary for the terminal.
#pragma once
#include <string>

#include "rescue/rescue.h"

struct tr_outputs {
  std::string uef, csw, frexo, json, html;  // written files, empty when none
};

std::string tr_report_json(const tr_result& r, const tr_outputs& o);
// The summary: files complete or not, block counts, which pass rescued
// which block, the time taken.
void tr_print_summary(const tr_result& r, const tr_outputs& o);
// Per pass table row: blocks read good, and read good by it alone.
void tr_count_passes(tr_result* r);
