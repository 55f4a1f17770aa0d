/*
 * Runs the analysis of one channel as a chain of stages that hand everything on through tw_run_t.
 * Goertzel powers give the spans, the spans get speeds and phases, the sync stage fills them with
 * atoms, and the later stages correct the atoms and tidy the span list. get_atoms fixes the order,
 * and the first nonzero code ends the chain. Large buffers are released along the way as their
 * last reader finishes, so moving a stage later can leave it without its input.
 */
#include "run/extract.h"

#include <cmath>
#include <cstring>

#include "analysis/goertzel.h"
#include "analysis/mark_spans.h"
#include "analysis/tape_speed.h"
#include "bits/atom_powers.h"
#include "bits/error_correction.h"
#include "bits/odd_runs.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/simd.h"
#include "common/tones.h"
#include "inspect/writers.h"
#include "records/settings.h"
#include "sync/dispatch.h"
#include "sync/methods.h"
#include "sync/phases.h"
#include "sync/pll_carrier.h"
#include "sync/walk_features.h"
#include "sync/walk_sync.h"

namespace {

// Any nonzero result becomes TW_E_BUG, so a stage can return this call directly. The ids run from
// 1 to 7 in stage order and tell which check failed.
int checkpoint(const tw_span_t* spans, int count, uint8_t id) {
  return sanity_check_spans(spans, count, id) != 0 ? TW_E_BUG : TW_OK;
}

// Leader tone that a data span took over when marking widened it.
void trim_leader_heads(tw_span_t* spans, int* count) {
  for (int i = 1; i < *count; ++i) {
    tw_span_t* s = &spans[i];
    if (s->type != TW_SPAN_DATA || spans[i - 1].type != TW_SPAN_LEADER) continue;
    // Counts the atoms at the head whose power1 is above power0; equal powers stop the count. If
    // that holds for the first 3 of 10 atoms, the other 7 move to the front of the array and
    // num_cycs becomes 7.
    int32_t n = 0;
    while (n < s->num_cycs && s->atoms[n].power1 > s->atoms[n].power0) ++n;
    if (n == 0) continue;
    if (n < s->num_cycs) {
      std::memmove(s->atoms, s->atoms + n,
                   sizeof(tw_atom_t) * static_cast<size_t>(s->num_cycs - n));
      s->num_cycs -= n;
      continue;
    }
    // Here every atom was leader tone, so the span itself goes. Reading atoms[0] is valid because
    // n was not zero, which means there is at least one atom.
    tw_printf("    [%lld] Removing now-empty data span #%d.\n",
              static_cast<long long>(s->atoms[0].smpnum), i);
    // The leader takes over the removed span's length, so the lengths in the list still add up to
    // the same total.
    spans[i - 1].len += s->len;
    tw_free(s->atoms);
    // The move copies the atom pointers of the later spans along with the records, so only the
    // removed span's own array is freed, and it must be freed before its record is overwritten.
    std::memmove(&spans[i], &spans[i + 1], sizeof(tw_span_t) * static_cast<size_t>(*count - i - 1));
    --*count;
    // The next span now sits in slot i, so the index steps back to have it examined as well.
    --i;
  }
}

void print_odd_runs(const char* tag, const int64_t c[4]) {
  tw_printf("    Odd runs");
  tw_printf("%s", tag);
  tw_printf(": (data 0/1): %lld/%lld; (squawk 0/1): %lld/%lld.\n", static_cast<long long>(c[0]),
            static_cast<long long>(c[1]), static_cast<long long>(c[2]),
            static_cast<long long>(c[3]));
}

// Writes a square trace alongside the recording: -16384 over leader, 16384 over data and 0 over
// other spans, one buffer per span appended to the same slot.
int write_span_types(const tw_span_t* spans, int count, int64_t nsamples,
                     tw_inspect_block_t* insp) {
  tw_inspect_t* slot = &insp->inspect_files[TW_INSPECT_SPAN_TYPES];
  int64_t pos = 0;
  for (int i = 0; i < count; ++i) {
    const tw_span_t* s = &spans[i];
    // A negative length counts as zero; cast to size_t it would otherwise ask for a huge buffer.
    const int64_t len = s->len > 0 ? s->len : 0;
    tw_block<int16_t> buf(tw_alloc_array<int16_t>(static_cast<size_t>(len)));
    if (!buf) {
      tw_printf("Out of memory allocating spans debug file buffer.\n");
      return TW_E_OOM;
    }
    const int16_t level = s->type == TW_SPAN_LEADER ? -16384 : s->type == TW_SPAN_DATA ? 16384 : 0;
    // pos runs on across all spans. With nsamples at 1000 and a last span covering positions 990
    // to 1009, its first ten samples carry the level and the other ten are 0.
    for (int64_t j = 0; j < len; ++j, ++pos) buf.get()[j] = pos < nsamples ? level : 0;
    int e = tw_inspect_file_init(slot);
    if (e) return e;
    e = tw_inspect_append_s16(slot, buf.get(), len);
    if (e) return e;
  }
  return TW_OK;
}

// The stages, in run order. Each reads and leaves its results in the run.

// Powers at one period of 1201.9 Hz, centred on every sample.
int stage_goertzel(tw_run_t* run) {
  const int rate = run->rate;
  // At 44100 Hz one period is about 36.7 samples, so the window becomes 37.
  const int window = static_cast<int>(roundf(static_cast<float>(rate) * TW_TONE0_PERIOD_S));
  const float h = static_cast<float>(rate) * 0.5f;
  // The Goertzel recurrence needs 2 cos(w) with w = 2 pi f / rate. Dividing pi f by half the rate
  // gives the same angle.
  const tw_v8f c0 = tw_v8f_set1(2.0f * cosf(TW_TONE0_PI_HZ / h));
  const tw_v8f c1 = tw_v8f_set1(2.0f * cosf(TW_TONE1_PI_HZ / h));
  const tw_v8f scale = tw_v8f_set1(run->settings->hf_scale);
  // Straight into the tracks: no eight-lane copy of either power. When no
  // later stage reads the plain samples, their block (which has room for a
  // track) becomes the first one instead of a fresh block.
  float* reuse = nullptr;
  if (!run->keep_samples) {
    // The block passes from src.samples to the power tracks, so the old pointer must be cleared or
    // the block would be freed twice. The null pointer also sends stage_tape_speeds to the
    // eight-lane copy.
    reuse = run->src.samples;
    run->src.samples = nullptr;
  }
  int e = tw_goertzel_tracks(&run->src.vec, window, &c0, &c1, &scale, &run->max_power0,
                             &run->max_power1, &run->max_power, &run->max_confidence, &run->g,
                             reuse, run->progress);
  if (e) return e;

  if (run->insp.inspect_enabled) {
    e = tw_inspect_write_powers(run->g.power0, run->g.power1, run->src.frames, run->max_power,
                                run->max_confidence, &run->insp);
    if (e) {
      tw_printf("W: Could not write oversampled Goertzel files, for some reason.\n");
      return e;
    }
  }
  return TW_OK;
}

// First stage to fill run->spans and run->count; the stages after it work on this list, some of
// them changing its length.
int stage_mark_spans(tw_run_t* run) {
  const tw_cli_t* s = run->settings;
  return tw_mark_spans(&run->g, run->max_power, run->src.frames, run->rate, s->low_factor,
                       s->high_factor, s->hush_factor, &run->spans, &run->count);
}

int stage_tape_speeds(tw_run_t* run) {
  float lowest = 0, highest = 0;
  int e;
  if (run->src.samples)
    e = tw_spans_populate_tape_speeds(run->spans, run->count, run->rate, run->src.samples, &lowest,
                                      &highest, run->progress, run->settings->verbose, &run->insp);
  else
    e = tw_spans_populate_tape_speeds_vec(run->spans, run->count, run->rate, &run->src.vec, &lowest,
                                          &highest, run->progress, run->settings->verbose,
                                          &run->insp);
  // Only the carriers read the eight-lane copy after this.
  if (!run->need_carriers) tw_vec_buf_free(&run->src.vec);
  return e;
}

// Which optional stages this combination of settings needs.
void plan_optional_stages(tw_run_t* run) {
  const tw_cli_t* s = run->settings;
  // Only the automatic and per-block schemes measure phases. With a fixed scheme the phase
  // detector setting has no effect on which stages run.
  const bool measure = s->phase_scheme == TW_PHASE_AUTO || s->phase_scheme == TW_PHASE_BLOCK;
  run->measure_pll = measure && s->phase_det == TW_PHASEDET_PLL;
  run->measure_walk = measure && s->phase_det == TW_PHASEDET_WALK;
  run->need_features = run->method->walk_features || run->measure_walk;
  uint8_t* want = run->want_carriers;
  if (run->measure_pll) std::memset(want, 1, 4);
  // A fixed scheme needs one carrier: TW_PHASE_FIXED_0 sets want[0] alone. Otherwise the phase is
  // not known yet, so all four are made. This only ever adds to what the PLL measurement asked for
  // above.
  if (run->method->carriers) {
    if (s->phase_scheme >= TW_PHASE_FIXED_0 && s->phase_scheme <= TW_PHASE_FIXED_270)
      want[s->phase_scheme - TW_PHASE_FIXED_0] = 1;
    else
      std::memset(want, 1, 4);
  }
  run->need_carriers = want[0] || want[1] || want[2] || want[3];
}

int stage_walk_features(tw_run_t* run) {
  if (!run->need_features) return TW_OK;
  int e = tw_walk_decode_features(run->src.samples, run->src.frames, run->spans, run->count,
                                  &run->features, &run->num_features);
  // The speed scan has already run and no later stage reads the plain samples, so they go here,
  // before the error test, on success and failure alike. src.frames stays valid for the later
  // stages.
  run->release_samples();
  if (e) return e;
  if (run->insp.inspect_enabled)
    return tw_inspect_write_features(&run->insp, run->features, run->num_features, run->src.frames);
  return TW_OK;
}

int stage_carriers(tw_run_t* run) {
  if (!run->need_carriers) return TW_OK;
  int e = tw_pll_freq_double(&run->src.vec, &run->insp, run->progress);
  if (e) return e;
  e = tw_pll_make_carriers(&run->src.vec, run->want_carriers, run->rate, run->carriers,
                           run->progress, &run->insp);
  // The carriers were the last reader of the eight-lane copy. When no carriers are needed,
  // stage_tape_speeds has already freed it.
  tw_vec_buf_free(&run->src.vec);
  return e;
}

int stage_span_phases(tw_run_t* run) {
  const tw_cli_t* s = run->settings;
  // A method that works without phases gets a check of the span list in place of phase detection.
  if (!run->method->phases)
    return tw_spans_check_unphased(run->spans, run->count, "process_buffer_get_atoms");
  return determine_span_phases(run->src.frames, run->carriers, run->features, run->num_features,
                               run->count, run->rate, run->measure_pll, run->measure_walk,
                               s->phase_scheme, s->sync_method, s->phase_det, run->progress,
                               run->spans);
}

int stage_sync(tw_run_t* run) {
  const tw_cli_t* s = run->settings;
  const int e = tw_get_sync_for_data_spans(s->sync_method, run->src.frames, run->rate, run->spans,
                                           run->count, run->carriers, &run->insp, run->progress,
                                           &run->g, run->max_power, run->features,
                                           run->num_features, s->verbose, s->no_default_odd_fix);
  if (e) return e;
  // Features and carriers have no reader after sync. On an error above they stay in the run and
  // are released by process_buffer_get_atoms.
  run->release_features();
  for (int8_t*& c : run->carriers) {
    tw_free(c);
    c = nullptr;
  }
  return TW_OK;
}

int stage_atom_powers(tw_run_t* run) {
  const tw_cli_t* s = run->settings;
  const int e = tw_span_measure_atom_powers(run->src.frames, run->spans, run->count,
                                            s->force_shift_set, s->force_shift, &run->g);
  // The last reader of the power tracks.
  tw_free(run->g.power0);
  tw_free(run->g.power1);
  run->g.power0 = run->g.power1 = nullptr;
  return e;
}

// The checks stand before, between and after the two edits, so the failing id shows which step
// broke the list. Both edits can shorten the list, which is why they take the address of
// run->count.
int stage_merge_spans(tw_run_t* run) {
  int e;
  if ((e = checkpoint(run->spans, run->count, 1))) return e;
  if ((e = tw_spans_coagulate(run->spans, &run->count))) return e;
  if ((e = checkpoint(run->spans, run->count, 2))) return e;
  trim_leader_heads(run->spans, &run->count);
  return checkpoint(run->spans, run->count, 3);
}

int stage_error_correction(tw_run_t* run) {
  const tw_cli_t* s = run->settings;
  if (s->ec_policy != TW_EC_NONE) {
    uint32_t tot[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < run->count; ++i) {
      if (run->spans[i].type != TW_SPAN_DATA || tw_span_is_squawk(run->spans, i)) continue;
      // Fresh counters for each span, added to the totals afterwards. Their order must match the
      // printed line: early, late, 0-to-1, 1-to-0, skipped.
      uint32_t c[5] = {0, 0, 0, 0, 0};
      const int e = do_error_correction_for_span(&run->spans[i], s->ec_policy, &c[0], &c[1], &c[2],
                                                 &c[3], &c[4], s->verbose);
      if (e) return e;
      for (int k = 0; k < 5; ++k) tot[k] += c[k];
    }
    tw_printf("    Flips: early %u, late %u, 0-to-1 %u, 1-to-0 %u, skipped %u.\n", tot[0], tot[1],
              tot[2], tot[3], tot[4]);
  }
  return checkpoint(run->spans, run->count, 4);
}

int stage_odd_runs(tw_run_t* run) {
  const tw_cli_t* s = run->settings;
  tw_span_t* spans = run->spans;
  const int count = run->count;
  const int64_t nsamples = run->src.frames;
  // Insertion needs both a sync method that calls for it and a user who has not switched it off;
  // without it the odd runs are still counted and printed.
  const bool fix = run->method->inserts_at_odd_runs && !s->no_default_odd_fix;
  if (fix && run->insp.inspect_enabled) {
    // A failure here has printed its message and the analysis goes on, but
    // the run must not report success at the end: hand the code back.
    int64_t prev = 0;
    // This has to come before the insertions below, which change the atoms it records. prev
    // carries the position from span to span, and the last span has no successor to pass.
    for (int i = 0; i < count; ++i) {
      const int t = tw_inspect_append_bitsamples(
          &spans[i], i + 1 < count ? &spans[i + 1] : nullptr, &prev, i,
          &run->insp.inspect_files[TW_INSPECT_PLL_CYCLE_TIMES_PRE_INSERTS]);
      if (t) {
        run->deferred = t;
        break;
      }
    }
  }
  int64_t odd[4] = {0, 0, 0, 0};
  // The flag is false, so this call only counts. The same function with true makes the insertions,
  // and a third call counts what is left for the second printed line.
  int e = tw_spans_fix_odd_runs(spans, count, nsamples, run->rate, false, &odd[0], &odd[1], &odd[2],
                                &odd[3], s->verbose);
  if (e) return e;
  print_odd_runs(fix ? " (before fix)" : "", odd);
  if (fix) {
    int64_t ins[4] = {0, 0, 0, 0};
    e = tw_spans_fix_odd_runs(spans, count, nsamples, run->rate, true, &ins[0], &ins[1], &ins[2],
                              &ins[3], s->verbose);
    if (e) return e;
    // Counting again changes nothing.
    e = tw_spans_fix_odd_runs(spans, count, nsamples, run->rate, false, &odd[0], &odd[1], &odd[2],
                              &odd[3], s->verbose);
    if (e) return e;
    print_odd_runs(" (after fix) ", odd);
  }
  return checkpoint(spans, count, 5);
}

int stage_leader_atoms(tw_run_t* run) {
  int e = tw_spans_synth_leader_atoms(run->spans, run->count, run->rate, run->src.frames);
  if (e) return e;
  if ((e = checkpoint(run->spans, run->count, 6))) return e;
  if (run->insp.inspect_enabled)
    return write_span_types(run->spans, run->count, run->src.frames, &run->insp);
  return TW_OK;
}

int stage_silence_atomless(tw_run_t* run) {
  int e = tw_spans_silence_atomless(run->spans, run->count, run->settings->verbose);
  if (e) return e;
  // Silencing can leave neighbouring spans of the same type, so the list is merged once more
  // before the final check.
  if ((e = tw_spans_coagulate(run->spans, &run->count))) return e;
  return checkpoint(run->spans, run->count, 7);
}

int get_atoms(tw_run_t* run) {
  // The method must be looked up first: planning and several stages read run->method without
  // testing it for null.
  run->method = tw_sync_method_by_id(run->settings->sync_method);
  if (run->method == nullptr) {
    tw_printf("B: %s: Unknown sync method %u.\n", "process_buffer_get_atoms",
              static_cast<unsigned>(run->settings->sync_method));
    return TW_E_BUG;
  }
  int e;
  plan_optional_stages(run);
  // One copy of the recording where the stages allow: the speed scan can
  // read the eight-lane copy, unless normalising made the two differ.
  run->keep_samples = run->need_features || run->settings->normalise;
  if ((e = stage_goertzel(run))) return e;
  if ((e = stage_mark_spans(run))) return e;
  if ((e = stage_tape_speeds(run))) return e;
  if ((e = stage_walk_features(run))) return e;
  if ((e = stage_carriers(run))) return e;
  if ((e = stage_span_phases(run))) return e;
  if ((e = stage_sync(run))) return e;
  if ((e = stage_atom_powers(run))) return e;
  if ((e = stage_merge_spans(run))) return e;
  if ((e = stage_error_correction(run))) return e;
  if ((e = stage_odd_runs(run))) return e;
  if ((e = stage_leader_atoms(run))) return e;
  return stage_silence_atomless(run);
}

}  // namespace

int process_buffer_get_atoms(tw_run_t* run) {
  const int e = get_atoms(run);
  // The powers, features and carriers are not needed past this point.
  run->release_working_data();
  return e;
}
