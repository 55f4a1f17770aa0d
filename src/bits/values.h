/*
 * Sets atom values from powers already measured, then trims squawk starts.
 */
#pragma once
#include "records/spans.h"

int tw_atoms_assign_values(tw_span_t* spans, int count, bool progress);
