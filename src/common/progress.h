// The progress display: "\b\b\b%2lld%%" entries at every hundredth of a loop.
#pragma once
#include <cstdint>

// Shows the entry for index i of total (scaled, then offset) when i is a
// multiple of total / 100 and show is set.
void tw_print_progress(bool show, int64_t i, int64_t total, float scale, int64_t offset);

// Shows the progress entries of a loop over `total` indices for every
// index below `upto`, for loops that do their work in another order or
// in chunks (on several threads): the text shown is the same.
struct tw_progress_cursor {
  bool show;
  int64_t step, total, next;
  tw_progress_cursor(bool progress, int64_t n)
      : show(progress && n / 100 != 0), step(n / 100), total(n), next(0) {}
  void upto(int64_t limit) {
    if (!show) return;
    for (; next < limit && next < total; next += step)
      tw_print_progress(true, next, total, 1.0f, 0);
  }
};
