/*
 * Assigns each data span one of four phases by sliding a window of four neighbouring features over
 * the list and counting which phase's gap pattern each window fits. The span's speed and the rate
 * set the limits, and tw_phase_strict_argmax turns the four counts into the phase_ix that is
 * written.
 */
#include <cstring>
#include <vector>

#include "common/console.h"
#include "common/progress.h"
#include "sync/phases.h"
#include "sync/walk_features.h"
#include "sync/walk_phases.h"

namespace {

// The phase whose peak-gap pattern the feature list shows most often at
// this span's limits.
int8_t walk_phase_for_limits(const tw_walk_limits_t& l, const tw_walk_feature_t* f, int64_t n) {
  int64_t c[4] = {0, 0, 0, 0};
  // With fewer than four features no window fits and the counts stay zero.
  for (int64_t k = 0; k + 3 < n; ++k) {
    const int64_t d01 = f[k + 1].smpnum - f[k].smpnum;
    const int64_t d12 = f[k + 2].smpnum - f[k + 1].smpnum;
    const int64_t d23 = f[k + 3].smpnum - f[k + 2].smpnum;
    // With t075 = 8, t125 = 13 and t175 = 18, gaps of 20, 15, 10 are lms and 20, 10 are ls. The
    // second gap cannot fit both.
    const bool lms =
        d01 >= l.t175 && d12 >= l.t125 && d12 < l.t175 && d23 >= l.t075 && d23 < l.t125;
    const bool ls = d01 >= l.t175 && d12 >= l.t075 && d12 < l.t125;
    if (f[k].kind == TW_FEATURE_PEAK_POS) {
      if (lms)
        ++c[0];
      else if (ls)
        ++c[3];
    } else if (f[k].kind == TW_FEATURE_PEAK_NEG) {
      if (ls)
        ++c[1];
      else if (lms)
        ++c[2];
    }
  }
  return tw_phase_strict_argmax(c);
}

}  // namespace

void tw_get_data_span_phases_by_walk(tw_span_t* spans, int count, const tw_walk_feature_t* features,
                                     int64_t num_features, float rate, bool progress) {
  tw_printf("    Measuring span phases (walk method): ");
  tw_flush();
  if (progress) tw_printf("   ");
  // Every span counts over the whole list, so the verdict depends on the
  // span's speed alone: measure each distinct speed once.
  std::vector<std::pair<float, int8_t>> by_speed;
  for (int i = 0; i < count; ++i) {
    tw_span_t* s = &spans[i];
    if (s->type != TW_SPAN_DATA) continue;
    int8_t phase = -1;
    for (const auto& [speed, p] : by_speed) {
      // Comparing bytes lets a NaN speed find its own entry, which == would not.
      if (std::memcmp(&speed, &s->speed, sizeof speed) == 0) phase = p;
    }
    // A negative stored phase is no hit here, so such a speed is measured again.
    if (phase < 0) {
      tw_walk_limits_t l;
      tw_walk_limits_init(&l, s->speed, rate);
      phase = walk_phase_for_limits(l, features, num_features);
      by_speed.emplace_back(s->speed, phase);
    }
    s->phase_ix = phase;
    tw_print_progress(progress, i, count, 1.0f, 0);
  }
  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
}
