// Span loop of the PLL sync method: one running loop carried from span to
// span (so that it locks during leader tone and keeps that lock into the
// data), restarted at every leader that leads into data, and a fresh loop
// run backwards for data that follows silence and runs into leader.
#include "sync/pll_sync.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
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

void print_sync_start(bool progress) {
  tw_printf("    Extracting sync (PLL): ");
  tw_flush();
  if (progress) tw_printf("   ");
}

void mark_dropout(tw_span_t* s) {
  if (s->atoms == nullptr) return;
  for (int32_t j = 0; j < s->num_cycs; ++j) {
    if (s->atoms[j].lock < kPoorLock) {
      s->lock_dropout = 1;
      return;
    }
  }
}

// Data after silence that runs into leader: synced backwards on a loop of
// its own.
bool runs_reversed(const tw_span_t* spans, int count, int i) {
  return spans[i].type == TW_SPAN_DATA && i > 0 && spans[i - 1].type == TW_SPAN_SILENT &&
         i + 1 < count && spans[i + 1].type == TW_SPAN_LEADER;
}

// A leader that leads into data restarts the running loop.
bool restarts_loop(const tw_span_t* spans, int count, int i) {
  return spans[i].type == TW_SPAN_LEADER && i + 1 < count && spans[i + 1].type == TW_SPAN_DATA;
}

// One span at a time on the calling thread, the loop carried on; the
// inspection tracks and every message come from here as the spans go.
int sync_in_order(int64_t nsamples, int rate, tw_span_t* spans, int count, int8_t* carriers[4],
                  tw_inspect_block_t* insp, bool progress) {
  static const char fn[] = "tw_derive_sync_pll";
  tw_pll_t running;
  tw_pll_init_for_speed(&running, rate, spans[0].speed);

  for (int i = 0; i < count; ++i) {
    tw_span_t* s = &spans[i];
    float mean_lock = 0.0f;
    if (s->phase_ix < 0 || s->phase_ix > 3) {
      tw_printf("B: %s: span %u has illegal phase ix (%d)\n", fn, (unsigned)i, s->phase_ix);
      return TW_E_BUG;
    }
    int8_t** carrier = &carriers[s->phase_ix];
    const bool is_data = s->type == TW_SPAN_DATA;

    int r;
    if (runs_reversed(spans, count, i)) {
      tw_pll_t fresh;
      tw_pll_init_for_speed(&fresh, rate, s->speed);
      if (*carrier != nullptr) prime_reversed(&fresh, *carrier, nsamples, &spans[i + 1]);
      r = pll_span_get_cycs(carrier, nsamples, s->len, s->start, true, rate, &fresh, s->phase_ix,
                            &s->atoms, &s->num_cycs, insp, &mean_lock, progress);
    } else {
      if (restarts_loop(spans, count, i)) tw_pll_init_for_speed(&running, rate, spans[i + 1].speed);
      r = pll_span_get_cycs(carrier, nsamples, s->len, s->start, false, rate, &running, s->phase_ix,
                            is_data ? &s->atoms : nullptr, is_data ? &s->num_cycs : nullptr, insp,
                            &mean_lock, progress);
    }
    if (r != 0) return r;

    s->lock_quality = mean_lock;
    if (i == 0) print_sync_start(progress);
    tw_print_progress(progress, i, count, 1.0f, 0);
    tw_flush();
    mark_dropout(s);
  }
  return TW_OK;
}

// What a worker leaves for the in-order step of one span.
struct span_result_t {
  std::vector<tw_atom_t> atoms;
  float mean_lock = 0.0f;
  bool rancid = false;
  double start_lock = 0.0;
  bool oom = false;  // the atoms did not fit in memory
};

// The running loop starts afresh at every leader that leads into data, so
// the spans from one such start to the next depend on nothing before it:
// each stretch runs on a thread of its own, and so does each reversed span.
// The spans' results are joined, and the messages printed, in order.
int sync_side_by_side(int64_t nsamples, int rate, tw_span_t* spans, int count, int8_t* carriers[4],
                      bool progress) {
  std::vector<span_result_t> res((size_t)count);
  auto starts_stretch = [&](int i) { return i == 0 || restarts_loop(spans, count, i); };
  // One item: a reversed span, or the stretch of spans from a loop start.
  auto run_item = [&](int first, int* at) {
    if (runs_reversed(spans, count, first)) {
      const tw_span_t* s = &spans[first];
      span_result_t& out = res[(size_t)first];
      tw_pll_t fresh;
      tw_pll_init_for_speed(&fresh, rate, s->speed);
      const int8_t* c = carriers[s->phase_ix];
      prime_reversed(&fresh, c, nsamples, &spans[first + 1]);
      out.rancid = pll_rancid_lock(&fresh);
      out.start_lock = fresh.lock;
      out.mean_lock =
          pll_span_collect(c, nsamples, s->len, s->start, true, &fresh, s->phase_ix, &out.atoms);
      return;
    }
    if (!starts_stretch(first)) return;
    tw_pll_t running;
    tw_pll_init_for_speed(&running, rate, spans[0].speed);
    for (int i = first; i < count && (i == first || !starts_stretch(i)); ++i) {
      if (runs_reversed(spans, count, i)) continue;
      *at = i;
      const tw_span_t* s = &spans[i];
      if (restarts_loop(spans, count, i)) tw_pll_init_for_speed(&running, rate, spans[i + 1].speed);
      const bool is_data = s->type == TW_SPAN_DATA;
      span_result_t& out = res[(size_t)i];
      out.mean_lock = pll_span_collect(carriers[s->phase_ix], nsamples, s->len, s->start, false,
                                       &running, s->phase_ix, is_data ? &out.atoms : nullptr);
    }
  };
  int code = TW_OK;
  tw_parallel_for(
      count,
      [&](int64_t item) {
        const int first = static_cast<int>(item);
        int at = first;  // the span being run, for a failure
        try {
          run_item(first, &at);
        } catch (const std::bad_alloc&) {
          res[(size_t)at].oom = true;
        }
      },
      [&](int64_t item) {
        const int i = static_cast<int>(item);
        span_result_t& r = res[(size_t)i];
        if (code != TW_OK) {
          std::vector<tw_atom_t>().swap(r.atoms);
          return;
        }
        tw_span_t* s = &spans[i];
        const bool reversed = runs_reversed(spans, count, i);
        if (reversed && r.rancid) pll_print_rancid_lock(s->start + s->len, r.start_lock, progress);
        if (s->type == TW_SPAN_DATA || r.oom) {
          const size_t n = r.atoms.size();
          tw_atom_t* a = r.oom ? nullptr : static_cast<tw_atom_t*>(tw_alloc(n * sizeof(tw_atom_t)));
          if (a == nullptr) {
            s->atoms = nullptr;
            s->num_cycs = 0;
            tw_printf("\nE: Out of memory allocating cycles buffer.\n");
            code = TW_E_OOM;
            std::vector<tw_atom_t>().swap(r.atoms);
            return;
          }
          if (n > 0) std::memcpy(a, r.atoms.data(), n * sizeof(tw_atom_t));
          s->atoms = a;
          s->num_cycs = (int32_t)n;
          std::vector<tw_atom_t>().swap(r.atoms);
        }
        s->lock_quality = r.mean_lock;
        if (i == 0) print_sync_start(progress);
        tw_print_progress(progress, i, count, 1.0f, 0);
        tw_flush();
        mark_dropout(s);
      });
  return code;
}

}  // namespace

int tw_derive_sync_pll(int64_t nsamples, int rate, tw_span_t* spans, int count, int8_t* carriers[4],
                       tw_inspect_block_t* insp, bool progress, bool verbose) {
  static const char fn[] = "tw_derive_sync_pll";
  if (count <= 0 || spans == nullptr) {
    tw_printf("B: %s: no spans\n", fn);
    return TW_E_BUG;
  }

  // Side by side only where nothing can go wrong but memory and nothing is
  // written as the spans go; otherwise span by span, each message in its
  // place.
  bool plain = (float)rate >= 100.0f && !(insp != nullptr && insp->inspect_enabled);
  for (int i = 0; i < count && plain; ++i)
    plain = spans[i].phase_ix >= 0 && spans[i].phase_ix <= 3 && carriers[spans[i].phase_ix];
  const int r = plain ? sync_side_by_side(nsamples, rate, spans, count, carriers, progress)
                      : sync_in_order(nsamples, rate, spans, count, carriers, insp, progress);
  if (r != 0) return r;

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
