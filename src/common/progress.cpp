/*
 * Overwrites a percentage in place at each hundredth of a loop.
 */
#include "common/progress.h"

#include <cmath>

#include "common/console.h"

void tw_print_progress(bool show, int64_t i, int64_t total, float scale, int64_t offset) {
  int64_t step = total / 100;
  // Totals below 100 show nothing, and the modulo below never divides by zero.
  if (step == 0 || !show) return;
  if (i % step == 0) {
    float f = static_cast<float>(i) * 100.0f;
    f = f * scale;
    f = f / static_cast<float>(total);
    int64_t p = static_cast<int64_t>(std::floor(f)) + offset;
    if (p > 99) p = 99;
    tw_printf("\b\b\b%2lld%%", static_cast<long long>(p));
  }
  tw_flush();
}
