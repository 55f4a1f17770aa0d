// Span loop of the PLL sync method: one running loop carried from span to
// span (so that it locks during leader tone and keeps that lock into the
// data), restarted at every leader that leads into data, and a fresh loop
// run backwards for data that follows silence and runs into leader.
#include "sync/pll_sync.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/progress.h"
#include "sync/pll_cycles.h"

namespace {

constexpr float kPoorLock = 0.3f;

int64_t span_time(const tw_span_t* s) {
  return (s->atoms != nullptr && s->num_cycs > 0) ? s->atoms[0].smpnum : s->start;
}

// Locks a fresh loop on the leader that follows a data span, running it
// from the leader's end back to its start, ready to run on backwards into
// the data.
void prime_reversed(tw_pll_t* pll, const int8_t* carrier, int64_t nsamples,
                    const tw_span_t* leader) {
  for (int64_t k = leader->start + leader->len - 1; k >= leader->start; --k) {
    double x = (k < 0 || k >= nsamples) ? 0.0 : (double)carrier[k];
    tw_pll_step(pll, x);
  }
}

}  // namespace

int tw_derive_sync_pll(int64_t nsamples, int rate, tw_span_t* spans, int count, int8_t* carriers[4],
                       tw_inspect_block_t* insp, bool progress, bool verbose) {
  static const char fn[] = "tw_derive_sync_pll";
  if (count <= 0 || spans == nullptr) {
    tw_printf("B: %s: no spans\n", fn);
    return TW_E_BUG;
  }

  tw_pll_t running;
  tw_pll_init_for_speed(&running, rate, spans[0].speed);

  for (int i = 0; i < count; ++i) {
    tw_span_t* s = &spans[i];
    float mean_lock = 0.0f;
    const int prev_type = i > 0 ? spans[i - 1].type : -1;
    const int next_type = i + 1 < count ? spans[i + 1].type : -1;
    if (s->phase_ix < 0 || s->phase_ix > 3) {
      tw_printf("B: %s: span %u has illegal phase ix (%d)\n", fn, (unsigned)i, s->phase_ix);
      return TW_E_BUG;
    }
    int8_t** carrier = &carriers[s->phase_ix];
    const bool is_data = s->type == TW_SPAN_DATA;

    int r;
    if (is_data && prev_type == TW_SPAN_SILENT && next_type == TW_SPAN_LEADER) {
      tw_pll_t fresh;
      tw_pll_init_for_speed(&fresh, rate, s->speed);
      if (*carrier != nullptr) prime_reversed(&fresh, *carrier, nsamples, &spans[i + 1]);
      r = pll_span_get_cycs(carrier, nsamples, s->len, s->start, true, rate, &fresh, s->phase_ix,
                            &s->atoms, &s->num_cycs, insp, &mean_lock, progress);
    } else {
      if (s->type == TW_SPAN_LEADER && next_type == TW_SPAN_DATA)
        tw_pll_init_for_speed(&running, rate, spans[i + 1].speed);
      r = pll_span_get_cycs(carrier, nsamples, s->len, s->start, false, rate, &running, s->phase_ix,
                            is_data ? &s->atoms : nullptr, is_data ? &s->num_cycs : nullptr, insp,
                            &mean_lock, progress);
    }
    if (r != 0) return r;

    s->lock_quality = mean_lock;
    if (i == 0) {
      tw_printf("    Extracting sync (PLL): ");
      tw_flush();
      if (progress) tw_printf("   ");
    }
    tw_print_progress(progress, i, count, 1.0f, 0);
    tw_flush();

    if (s->atoms != nullptr) {
      for (int32_t j = 0; j < s->num_cycs; ++j) {
        if (s->atoms[j].lock < kPoorLock) {
          s->lock_dropout = 1;
          break;
        }
      }
    }
  }

  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
  tw_flush();

  if (verbose) {
    for (int i = 0; i < count; ++i) {
      const tw_span_t* s = &spans[i];
      if (s->type == TW_SPAN_DATA && s->lock_dropout && !tw_span_is_squawk(spans, i))
        tw_printf("    W: [%lld] data span #%d suffers transient PLL lock dropout\n",
                  (long long)span_time(s), i);
    }
    for (int i = 0; i < count; ++i) {
      const tw_span_t* s = &spans[i];
      if (s->type != TW_SPAN_SILENT && (float)s->lock_quality < kPoorLock)
        tw_printf("    W: [%lld] %s span #%d: poor PLL lock quality: %f\n", (long long)span_time(s),
                  tw_span_type_name(s->type), i, s->lock_quality);
    }
  }
  return TW_OK;
}
