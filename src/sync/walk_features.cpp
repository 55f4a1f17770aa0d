/*
 * Turns raw samples into a list of peaks and works out interval limits, in samples, for a given
 * speed and rate. tw_walk_decode_features scans once, storing peaks in ascending order and giving
 * each span the index of its first one, so the spans must be sorted by start.
 * tw_inspect_write_features relies on that ascending order to draw the list as a 16-bit track with
 * one value per sample.
 */
#include "sync/walk_features.h"

#include <cmath>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/tones.h"
#include "inspect/inspect.h"
#include "inspect/writers.h"

int tw_walk_limits_init(tw_walk_limits_t* lim, float speed, float rate) {
  // Single precision throughout: the roundings decide sample positions.
  const float h = rate / (speed * TW_TONE1_HALF_CYCLES_HZ);
  // The digits in each field's name are hundredths of the half cycle h. If h is 10, t150 is 15,
  // t220 is 22 and t080 is 8, while t075, t125 and t175 round up from halves to 8, 13 and 18.
  lim->t150 = static_cast<int64_t>(roundf(1.5f * h));
  lim->t220 = static_cast<int64_t>(std::round(static_cast<double>((h + h) + 0.2f * h)));
  const float t080 = h - 0.2f * h;
  lim->t080 = static_cast<int64_t>(std::round(static_cast<double>(t080)));
  lim->t080_exact = static_cast<double>(t080);
  lim->t075 = static_cast<int64_t>(roundf((h * 3.0f) * 0.25f));
  lim->t125 = static_cast<int64_t>(roundf((h * 5.0f) * 0.25f));
  lim->t175 = static_cast<int64_t>(roundf((h * 7.0f) * 0.25f));
  lim->half_cycle = static_cast<double>(h);
  return TW_OK;
}

int tw_walk_decode_features(const float* x, int64_t n, tw_span_t* spans, int count,
                            tw_walk_feature_t** features_out, int64_t* count_out) {
  *features_out = nullptr;
  *count_out = 0;
  tw_walk_feature_t* list = nullptr;
  int64_t k = 0;
  int64_t capacity = 0;
  unsigned long long identical = 0;
  if (count > 0) spans[0].first_feature = 0;
  int j = 1;

  if (n > 2) {
    for (int64_t i = 1; i < n - 1;) {
      const float p = x[i - 1], c = x[i], q = x[i + 1];
      if (p == c) {
        ++identical;
        ++i;
        continue;
      }
      uint8_t kind = 0;
      if (static_cast<double>(std::fabs(c)) >= 0.01) {
        // Strict against p but loose against q, so a flat top is marked at its first sample. A NaN
        // fails the size test above and is no peak.
        if (c > 0 && c > p && c >= q)
          kind = TW_FEATURE_PEAK_POS;
        else if (c < 0 && c < p && c <= q)
          kind = TW_FEATURE_PEAK_NEG;
      }
      if (!kind) {
        ++i;
        continue;
      }
      if (k == capacity) {
        // Growing by half keeps the copying linear in the length of the
        // recording (a fixed step made a long tape quadratic).
        const int64_t grown =
            capacity + (capacity / 2 > TW_FEATURES_CHUNK ? capacity / 2 : TW_FEATURES_CHUNK);
        auto* bigger = static_cast<tw_walk_feature_t*>(
            tw_realloc(list, sizeof(tw_walk_feature_t) * static_cast<size_t>(capacity),
                       sizeof(tw_walk_feature_t) * static_cast<size_t>(grown)));
        if (!bigger) {
          tw_printf("E: Out of memory appending feature.\n");
          // The old list is still held here. The outputs keep the null and 0 set at entry, so the
          // caller has nothing to free.
          tw_free(list);
          return TW_E_OOM;
        }
        list = bigger;
        capacity = grown;
      }
      list[k].kind = kind;
      list[k].smpnum = i;
      list[k].magnitude = static_cast<double>(std::fabs(c));
      ++k;
      // k - 1 is the feature just stored. With features at 40 and 95 and spans[1] starting at 50,
      // the second feature gives that span index 1. Several spans may get the same index when the
      // earlier ones hold no peak.
      for (; j < count && spans[j].start <= i; ++j) spans[j].first_feature = k - 1;
      i += 2;  // the sample after a peak cannot be one
    }
  }
  // Spans that start after the last peak get k, one past the end of the list.
  for (; j < count; ++j) spans[j].first_feature = k;

  if (identical != 0) tw_printf("    W: Ignored %llu identical adjacent samples.\n", identical);
  tw_printf("    Decoded %lld features.\n", static_cast<long long>(k));
  *features_out = list;
  *count_out = k;
  return TW_OK;
}

namespace {

// The walk-feature inspection file: a spike at every feature (up for a
// positive peak, down for a negative one), zero between.
constexpr int16_t kFeatureSpike = 20000;
constexpr int64_t kMaxFeatureGap = 0xFFFFFFF;

int append_to_slot(tw_inspect_t* slot, const int16_t* v, int64_t n) {
  int e = tw_inspect_file_init(slot);
  if (e != TW_OK) return e;
  return tw_inspect_append_s16(slot, v, n);
}

}  // namespace

int tw_inspect_write_features(tw_inspect_block_t* insp, const tw_walk_feature_t* features,
                              int64_t num_features, int64_t nsamples) {
  tw_inspect_t* slot = &insp->inspect_files[TW_INSPECT_WALK_FEATURES];
  int16_t* work = nullptr;
  int64_t cap = 0;
  // Starting at -1 makes the first gap cover sample 0: a feature at 5 gives a gap of 6, with the
  // spike at index 5.
  int64_t p = -1;
  int64_t total = 0;
  int e = TW_OK;
  for (int64_t i = 0; i < num_features; ++i) {
    int64_t gap = features[i].smpnum - p;
    // A gap below 1 (features out of order) would put the spike before the
    // work array.
    if (gap > kMaxFeatureGap || gap < 1) {
      tw_printf("B: %s: [%lld] Deranged feature gap length (%lld)\n", "tw_inspect_write_features",
                static_cast<long long>(p), static_cast<long long>(gap));
      e = TW_E_BUG;
      break;
    }
    if (gap > cap) {
      auto* grown =
          static_cast<int16_t*>(tw_realloc(work, static_cast<size_t>(cap) * sizeof(int16_t),
                                           static_cast<size_t>(gap) * sizeof(int16_t)));
      if (grown == nullptr) {
        tw_printf("E: Out of memory allocating inspect features write buffer.\n");
        e = TW_E_OOM;
        break;
      }
      work = grown;
      cap = gap;
    }
    // The buffer is reused from gap to gap, so the previous spike has to be cleared.
    std::memset(work, 0, static_cast<size_t>(gap) * sizeof(int16_t));
    work[gap - 1] = features[i].kind == TW_FEATURE_PEAK_POS ? kFeatureSpike : -kFeatureSpike;
    e = append_to_slot(slot, work, gap);
    if (e != TW_OK) break;
    total += gap;
    p = features[i].smpnum;
  }
  // Every break above lands here, so the buffer is freed on failure as well.
  tw_free(work);
  if (e != TW_OK) return e;

  // Pads the track to nsamples: a last feature at 95 of 100 samples leaves 4 zeros. With no
  // features the whole track is zeros.
  int64_t rest = nsamples - total;
  if (rest > 0) {
    tw_block<int16_t> zeros(
        static_cast<int16_t*>(tw_calloc(static_cast<size_t>(rest) * sizeof(int16_t))));
    if (!zeros) {
      tw_printf("E: Out of memory allocating inspect features write buffer (final piece).\n");
      return TW_E_OOM;
    }
    e = append_to_slot(slot, zeros.get(), rest);
    if (e != TW_OK) return e;
  }
  return TW_OK;
}
