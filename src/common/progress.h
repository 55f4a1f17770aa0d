// The progress display: "\b\b\b%2lld%%" entries at every hundredth of a loop.
#pragma once
#include <cstdint>

// Shows the entry for index i of total (scaled, then offset) when i is a
// multiple of total / 100 and show is set.
void tw_print_progress(bool show, int64_t i, int64_t total, float scale, int64_t offset);
