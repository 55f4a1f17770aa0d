#include "run/extract.h"

#include <cmath>
#include <cstring>

#include "analysis/goertzel.h"
#include "analysis/mark_spans.h"
#include "analysis/tape_speed.h"
#include "bits/atom_powers.h"
#include "bits/error_correction.h"
#include "bits/odd_runs.h"
#include "records/settings.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/simd.h"
#include "inspect/writers.h"
#include "sync/phases.h"
#include "sync/pll_carrier.h"
#include "sync/sync.h"
#include "sync/walk_features.h"
#include "sync/walk_sync.h"

namespace {

// Working data of one extraction; released on every path.
struct extract_work {
  tw_vec_buf_t goertzel_bufs[2] = {};
  tw_goertzel_t g = {};
  tw_walk_feature_t* features = nullptr;
  int64_t num_features = 0;
  tw_vec_buf_t doubled = {};
  float* carriers[4] = {};

  void release_features() {
    tw_free(features);
    features = nullptr;
    num_features = 0;
  }
  ~extract_work() {
    tw_vec_buf_free(&goertzel_bufs[0]);
    tw_vec_buf_free(&goertzel_bufs[1]);
    tw_free(g.power0);
    tw_free(g.power1);
    release_features();
    tw_vec_buf_free(&doubled);
    for (float*& c : carriers) {
      tw_free(c);
      c = nullptr;
    }
  }
};

int checkpoint(const tw_span_t* spans, int count, uint8_t id) {
  return sanity_check_spans(spans, count, id) != 0 ? TW_E_BUG : 0;
}

// Leader tone that a data span took over when marking widened it.
void trim_leader_heads(tw_span_t* spans, int* count) {
  for (int i = 1; i < *count; ++i) {
    tw_span_t* s = &spans[i];
    if (s->type != TW_SPAN_DATA || spans[i - 1].type != TW_SPAN_LEADER) continue;
    int32_t n = 0;
    while (n < s->num_cycs && s->atoms[n].power1 > s->atoms[n].power0) ++n;
    if (n == 0) continue;
    if (n < s->num_cycs) {
      std::memmove(s->atoms, s->atoms + n, sizeof(tw_atom_t) * static_cast<size_t>(s->num_cycs - n));
      s->num_cycs -= n;
      continue;
    }
    tw_printf("    [%lld] Removing now-empty data span #%d.\n", static_cast<long long>(s->atoms[0].smpnum), i);
    spans[i - 1].len += s->len;
    tw_free(s->atoms);
    std::memmove(&spans[i], &spans[i + 1], sizeof(tw_span_t) * static_cast<size_t>(*count - i - 1));
    --*count;
    --i;
  }
}

void print_odd_runs(const char* tag, const int64_t c[4]) {
  tw_printf("    Odd runs");
  tw_printf("%s", tag);
  tw_printf(": (data 0/1): %lld/%lld; (squawk 0/1): %lld/%lld.\n", static_cast<long long>(c[0]),
            static_cast<long long>(c[1]), static_cast<long long>(c[2]), static_cast<long long>(c[3]));
}

int write_span_types(const tw_span_t* spans, int count, int64_t nsamples, tw_inspect_block_t* insp) {
  tw_inspect_t* slot = &insp->inspect_files[TW_INSPECT_SPAN_TYPES];
  int64_t pos = 0;
  for (int i = 0; i < count; ++i) {
    const tw_span_t* s = &spans[i];
    const int64_t len = s->len > 0 ? s->len : 0;
    tw_block<int16_t> buf(tw_alloc_array<int16_t>(static_cast<size_t>(len)));
    if (!buf) {
      tw_printf("Out of memory allocating spans debug file buffer.\n");
      return TW_E_OOM;
    }
    const int16_t level = s->type == TW_SPAN_LEADER ? -16384 : s->type == TW_SPAN_DATA ? 16384 : 0;
    for (int64_t j = 0; j < len; ++j, ++pos) buf.get()[j] = pos < nsamples ? level : 0;
    int e = tw_inspect_file_init(slot);
    if (e) return e;
    e = tw_inspect_append_s16(slot, buf.get(), len);
    if (e) return e;
  }
  return 0;
}

}  // namespace

int process_buffer_get_atoms(const float* samples, const tw_vec_buf_t* vec, int64_t nsamples,
                             int rate, uint8_t sync_method, uint8_t ec_policy,
                             bool no_default_odd_fix, bool force_shift_set, int8_t force_shift,
                             uint8_t phase_scheme, float hf_scale, tw_inspect_block_t* insp,
                             bool progress, uint8_t phase_det, bool verbose, double low_factor,
                             double high_factor, double hush_factor, tw_span_t** spans_out,
                             int* count_out, int* deferred_code) {
  *spans_out = nullptr;
  *count_out = 0;
  if (deferred_code) *deferred_code = 0;
  extract_work w;

  // Powers at one period of 1201.9 Hz, centred on every sample.
  const int window = static_cast<int>(roundf(static_cast<float>(rate) * 0.00083201594f));
  const float h = static_cast<float>(rate) * 0.5f;
  const tw_v8f c0 = tw_v8f_set1(2.0f * cosf(3775.8804f / h));
  const tw_v8f c1 = tw_v8f_set1(2.0f * cosf(7551.7607f / h));
  const tw_v8f scale = tw_v8f_set1(hf_scale);
  float max_power0 = 0, max_power1 = 0, max_power = 0, max_confidence = 0;
  int e = tw_goertzel_oversample(vec, window, &c0, &c1, &scale, &max_power0, &max_power1, &max_power,
                                 &max_confidence, w.goertzel_bufs, progress);
  if (e) return e;
  // Each result buffer goes as soon as its track exists: keeps the peak low.
  e = tw_vec_buf_unswizzle(&w.goertzel_bufs[0], &w.g.power0, progress, "    ", " (1200 Hz)");
  tw_vec_buf_free(&w.goertzel_bufs[0]);
  if (!e) e = tw_vec_buf_unswizzle(&w.goertzel_bufs[1], &w.g.power1, progress, "    ", " (2400 Hz)");
  tw_vec_buf_free(&w.goertzel_bufs[1]);
  if (e) return e;

  if (insp->inspect_enabled) {
    e = tw_inspect_write_powers(w.g.power0, w.g.power1, nsamples, max_power, max_confidence, insp);
    if (e) {
      tw_printf("W: Could not write oversampled Goertzel files, for some reason.\n");
      return e;
    }
  }

  e = tw_mark_spans(&w.g, max_power, nsamples, rate, low_factor, high_factor, hush_factor, spans_out,
                    count_out);
  if (e) return e;
  tw_span_t* spans = *spans_out;
  int& count = *count_out;

  float lowest = 0, highest = 0;
  e = tw_spans_populate_tape_speeds(spans, count, rate, samples, &lowest, &highest, progress, verbose, insp);
  if (e) return e;

  // Which optional stages this combination of settings needs.
  const bool measure = phase_scheme == TW_PHASE_AUTO || phase_scheme == TW_PHASE_BLOCK;
  const bool measure_pll = measure && phase_det == TW_PHASEDET_PLL;
  const bool measure_walk = measure && phase_det == TW_PHASEDET_WALK;
  const bool need_features = sync_method == TW_SYNC_WALK || measure_walk;
  uint8_t want[4] = {0, 0, 0, 0};
  if (measure_pll) std::memset(want, 1, sizeof want);
  if (sync_method == TW_SYNC_PLL) {
    if (phase_scheme >= TW_PHASE_FIXED_0 && phase_scheme <= TW_PHASE_FIXED_270)
      want[phase_scheme - TW_PHASE_FIXED_0] = 1;
    else
      std::memset(want, 1, sizeof want);
  }
  const bool need_carriers = want[0] || want[1] || want[2] || want[3];

  if (need_features) {
    e = tw_walk_decode_features(samples, nsamples, spans, count, &w.features, &w.num_features);
    if (e) return e;
    if (insp->inspect_enabled) {
      e = tw_inspect_write_features(insp, w.features, w.num_features, nsamples);
      if (e) return e;
    }
  }
  if (need_carriers) {
    e = tw_pll_freq_double(vec, insp, progress, &w.doubled);
    if (e) return e;
    e = tw_pll_make_carriers(vec, &w.doubled, want, rate, w.carriers, progress, insp);
    if (e) return e;
  }

  if (sync_method != TW_SYNC_FREQ) {
    e = determine_span_phases(nsamples, w.carriers, w.features, w.num_features, count, rate, measure_pll,
                              measure_walk, phase_scheme, sync_method, phase_det, progress, spans);
    if (e) return e;
  } else {
    for (int i = 0; i < count; ++i) {
      if (spans[i].phase_ix != -1) {
        tw_printf("B: %s: freq sync method, but span %u has a valid phase ix (%d, should be -1)\n",
                  "process_buffer_get_atoms", static_cast<unsigned>(i), spans[i].phase_ix);
        return TW_E_BUG;
      }
    }
  }

  e = tw_get_sync_for_data_spans(sync_method, nsamples, rate, spans, count, w.carriers, insp, progress, &w.g,
                                 max_power, w.features, w.num_features, verbose, no_default_odd_fix);
  if (e) return e;
  w.release_features();

  if (sync_method == TW_SYNC_WALK) {
    e = tw_spans_walk_interp_absent_cycs(insp, spans, count, rate);
    if (e) return e;
  }

  e = tw_span_measure_atom_powers(nsamples, spans, count, force_shift_set, force_shift, &w.g);
  if (e) return e;

  if ((e = checkpoint(spans, count, 1))) return e;
  if ((e = tw_spans_coagulate(spans, &count))) return e;
  if ((e = checkpoint(spans, count, 2))) return e;

  trim_leader_heads(spans, &count);
  if ((e = checkpoint(spans, count, 3))) return e;

  if (ec_policy != TW_EC_NONE) {
    uint32_t tot[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
      if (spans[i].type != TW_SPAN_DATA || tw_span_is_squawk(spans, i)) continue;
      uint32_t c[5] = {0, 0, 0, 0, 0};
      e = do_error_correction_for_span(&spans[i], ec_policy, &c[0], &c[1], &c[2], &c[3], &c[4], verbose);
      if (e) return e;
      for (int k = 0; k < 5; ++k) tot[k] += c[k];
    }
    tw_printf("    Flips: early %u, late %u, 0-to-1 %u, 1-to-0 %u, skipped %u.\n", tot[0], tot[1], tot[2], tot[3],
              tot[4]);
  }
  if ((e = checkpoint(spans, count, 4))) return e;

  const bool fix = sync_method == TW_SYNC_PLL && !no_default_odd_fix;
  if (fix && insp->inspect_enabled) {
    // A failure here has printed its message and the analysis goes on, but
    // the caller must not report success at the end: hand the code back.
    int64_t prev = 0;
    for (int i = 0; i < count; ++i) {
      const int t = tw_inspect_append_bitsamples(&spans[i], i + 1 < count ? &spans[i + 1] : nullptr, &prev, i,
                                                 &insp->inspect_files[TW_INSPECT_PLL_CYCLE_TIMES_PRE_INSERTS]);
      if (t) {
        if (deferred_code) *deferred_code = t;
        break;
      }
    }
  }
  int64_t odd[4] = {0, 0, 0, 0};
  e = tw_spans_fix_odd_runs(spans, count, nsamples, rate, false, &odd[0], &odd[1], &odd[2], &odd[3], verbose);
  if (e) return e;
  print_odd_runs(fix ? " (before fix)" : "", odd);
  if (fix) {
    int64_t ins[4] = {0, 0, 0, 0};
    e = tw_spans_fix_odd_runs(spans, count, nsamples, rate, true, &ins[0], &ins[1], &ins[2], &ins[3], verbose);
    if (e) return e;
    // Counting again changes nothing.
    e = tw_spans_fix_odd_runs(spans, count, nsamples, rate, false, &odd[0], &odd[1], &odd[2], &odd[3], verbose);
    if (e) return e;
    print_odd_runs(" (after fix) ", odd);
  }
  if ((e = checkpoint(spans, count, 5))) return e;

  if ((e = tw_spans_synth_leader_atoms(spans, count, rate, nsamples))) return e;
  if ((e = checkpoint(spans, count, 6))) return e;

  if (insp->inspect_enabled) {
    e = write_span_types(spans, count, nsamples, insp);
    if (e) return e;
  }

  if ((e = tw_spans_silence_atomless(spans, count, verbose))) return e;
  if ((e = tw_spans_coagulate(spans, &count))) return e;
  return checkpoint(spans, count, 7);
}
