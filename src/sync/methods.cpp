/*
 * Ties the three sync methods to one common interface. Three small adapters each unpack a shared
 * job record into the argument list of one method, and a constant table pairs each adapter with
 * the texts, flags and scale of its method. Callers choose a row by id, by name or as the default,
 * let it fill the options left open, then start the sync through the row's function pointer.
 */
#include "sync/methods.h"

#include <cstring>

#include "common/codes.h"
#include "records/settings.h"
#include "sync/freq_sync.h"
#include "sync/pll_sync.h"
#include "sync/walk_sync.h"

namespace {

int sync_freq(const tw_sync_job_t* j) {
  // The flag is negated: without the option, no_default_odd_fix is false and forced_even is true.
  return tw_sync_freq(j->rate, j->spans, j->count, j->g, j->max_power, j->insp,
                      !j->no_default_odd_fix, j->verbose);
}

int sync_pll(const tw_sync_job_t* j) {
  return tw_derive_sync_pll(j->nsamples, j->rate, j->spans, j->count, j->carriers, j->insp,
                            j->progress, j->verbose);
}

int sync_walk(const tw_sync_job_t* j) {
  // A data span's features run up to the next span's first feature.
  for (int i = 0; i < j->count; ++i) {
    tw_span_t* s = &j->spans[i];
    if (s->type != TW_SPAN_DATA) continue;
    // The last span has no successor, so it runs to num_features. With first features 0 and 120
    // and 300 features in all, the spans get 120 and 180.
    const int64_t end = i + 1 < j->count ? j->spans[i + 1].first_feature : j->num_features;
    const int e =
        tw_sync_walk_features_to_cycles(j->features + s->first_feature, end - s->first_feature,
                                        j->rate, s->speed, s->phase_ix, &s->atoms, &s->num_cycs);
    // The first error ends the sync; later spans get no atoms and the interpolation below is
    // skipped.
    if (e) return e;
  }
  // Then the atoms the waveform did not show.
  return tw_spans_walk_interp_absent_cycs(j->insp, j->spans, j->count, j->rate);
}

}  // namespace

// Initialisers must stay in the order of the struct's fields. A new row needs TW_SYNC_METHOD_COUNT
// raised with it; raising the count alone leaves a zeroed row whose null name would reach strcmp.
const tw_sync_method_t tw_sync_methods[TW_SYNC_METHOD_COUNT] = {
    {.id = TW_SYNC_FREQ,
     .name = "freq",
     .help = "frequency domain (fast, reliable) [default];",
     .report = "frequency-based",
     .inspect_letter = 'F',
     .is_default = true,
     .walk_features = false,
     .carriers = false,
     .phases = false,
     .phase_det = TW_PHASEDET_NONE,
     .force_shift = false,
     .odd_fix = true,
     .no_odd_fix_report = "Lifting frequency-mode even-run constraint.",
     .inserts_at_odd_runs = false,
     .hf_scale = 0.9f,
     .sync = sync_freq},
    {.id = TW_SYNC_PLL,
     .name = "pll",
     .help = "PLL              (slow, reliable);",
     .report = "PLL-based",
     .inspect_letter = 'P',
     .is_default = false,
     .walk_features = false,
     .carriers = true,
     .phases = true,
     .phase_det = TW_PHASEDET_PLL,
     .force_shift = true,
     .odd_fix = true,
     .no_odd_fix_report = "Disabling PLL atom-insertion odd-run fix.",
     .inserts_at_odd_runs = true,
     .hf_scale = 1.0f,
     .sync = sync_pll},
    {.id = TW_SYNC_WALK,
     .name = "walk",
     .help = "time domain      (slow, unreliable).",
     .report = "time-based",
     .inspect_letter = 'W',
     .is_default = false,
     .walk_features = true,
     .carriers = false,
     .phases = true,
     .phase_det = TW_PHASEDET_WALK,
     .force_shift = true,
     .odd_fix = false,
     .no_odd_fix_report = nullptr,
     .inserts_at_odd_runs = false,
     .hf_scale = 1.0f,
     .sync = sync_walk},
};

const tw_sync_method_t* tw_sync_method_by_id(uint8_t id) {
  for (const tw_sync_method_t& m : tw_sync_methods)
    if (m.id == id) return &m;
  return nullptr;
}

const tw_sync_method_t* tw_sync_method_by_name(const char* name) {
  for (const tw_sync_method_t& m : tw_sync_methods)
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

const tw_sync_method_t* tw_sync_method_default() {
  for (const tw_sync_method_t& m : tw_sync_methods)
    if (m.is_default) return &m;
  // With no row marked, the first one serves, so the result is not null.
  return &tw_sync_methods[0];
}

void tw_sync_method_fill_defaults(const tw_sync_method_t* m, bool phase_det_given,
                                  bool hf_scale_given, tw_cli_t* s) {
  if (m->phases) {
    // Only an unset scheme is replaced; a forced phase stays.
    if (s->phase_scheme == TW_PHASE_NONE) s->phase_scheme = TW_PHASE_AUTO;
    if (!phase_det_given) s->phase_det = m->phase_det;
  }
  if (!hf_scale_given) s->hf_scale = m->hf_scale;
}

bool tw_sync_prepares_carriers(const tw_sync_method_t* m, uint8_t phase_det) {
  // Walk sync with PLL phase detection needs carriers too, though its row has carriers false.
  return m != nullptr && (m->carriers || (m->phases && phase_det == TW_PHASEDET_PLL));
}
