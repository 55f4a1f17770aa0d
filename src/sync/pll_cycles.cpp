/*
 * Runs a phase-locked loop over one span of a clipped carrier and records an atom wherever the
 * oscillator phase passes the boundary for the chosen phase index. One templated loop does the
 * work, with the atom store and the inspection tracks as parameters. Two entry points wrap it: one
 * fills a vector, the other uses the program's allocator, prints messages and can write inspection
 * files. Both advance the caller's loop in place, so its state carries over from call to call and
 * the order of calls affects the result.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/fir.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/s16.h"
#include "inspect/writers.h"
#include "sync/pll_cycles.h"

namespace {

// The four PLL inspection tracks of one span, in slot order.
struct pll_tracks_t {
  tw_block<int16_t> v[4];

  bool alloc(int64_t len) {
    size_t bytes = (size_t)len * sizeof(int16_t);
    for (auto& b : v) {
      b.reset(static_cast<int16_t*>(tw_calloc(bytes)));
      if (!b) return false;
    }
    return true;
  }
};

// The boundary that starts an atom: phase 2 wraps, the others cross a
// threshold upwards.
inline bool is_boundary(int phase_ix, float prev, float frac) {
  // The boundaries lie a quarter cycle apart: 0.5, 0.75, the wrap to 0, and 0.25 for phases 0 to
  // 3. For phase 0 a step from 0.48 to 0.53 starts an atom; for phase 2 a step from 0.98 to 0.03
  // does. Using < on one side and >= on the other counts a value exactly on the threshold once.
  switch (phase_ix) {
    case 2: return prev > frac;
    case 0: return prev < 0.5f && frac >= 0.5f;
    case 1: return prev < 0.75f && frac >= 0.75f;
    default: return prev < 0.25f && frac >= 0.25f;
  }
}

void store_tracks(pll_tracks_t& t, int64_t o, tw_pll_t* pll) {
  t.v[0].get()[o] = tw_double_to_s16(pll->osc_out);
  // Scaled by 8, the track reaches full scale at an offset of 0.125 seconds either way.
  double integral = pll->time_offset * 8.0;
  int16_t iv;
  if (integral < -1.0) {
    iv = -32767;
  } else if (integral > 1.0) {
    iv = 32767;
  } else {
    iv = tw_double_to_s16(integral);
  }
  t.v[1].get()[o] = iv;
  // The lock track shows the value clipped to +-1, and the clipped value
  // is what the lock sums see from here on.
  if (std::fabs(pll->lock) > 1.0) pll->lock = pll->lock < 0.0 ? -1.0 : 1.0;
  t.v[2].get()[o] = tw_double_to_s16(pll->lock);
  t.v[3].get()[o] = tw_double_to_s16(pll->quad * 0.3);
}

// A failing slot does not stop the others; the first error code is the one returned.
int write_tracks(pll_tracks_t& t, int64_t len, tw_inspect_block_t* insp) {
  int first = 0;
  for (int s = 0; s < 4; ++s) {
    tw_inspect_t* slot = &insp->inspect_files[TW_INSPECT_PLL_OUTPUT + s];
    int r = tw_inspect_file_init(slot);
    if (r == 0) r = tw_inspect_append_s16(slot, t.v[s].get(), len);
    if (r != 0 && first == 0) first = r;
  }
  return first;
}

// Atom stores for the span loop: the program's allocator on the calling
// thread, a plain vector on a worker thread (which may not use it).
struct tw_atom_store {
  // The store does not free this block; pll_span_get_cycs does so on each path after the loop.
  tw_atom_t* work = nullptr;
  int32_t fill = 0;
  int64_t cap = 0;
  int32_t size() const { return fill; }
  tw_atom_t& back() { return work[fill - 1]; }
  int push(const tw_atom_t& a) { return tw_append_atom(&work, &fill, &cap, &a); }
};
struct vector_store {
  std::vector<tw_atom_t>* v;
  int32_t size() const { return (int32_t)v->size(); }
  tw_atom_t& back() { return v->back(); }
  int push(const tw_atom_t& a) {
    v->push_back(a);
    // No error code ever comes from this store, so run_span goes through the whole span with it.
    return 0;
  }
};

struct no_tracks {
  void store(int64_t, tw_pll_t*) {}
};
struct inspect_tracks {
  pll_tracks_t* t;
  void store(int64_t o, tw_pll_t* pll) { store_tracks(*t, o, pll); }
};

// The loop over one span, atoms in loop order (descending when reversed)
// into `store` when given; returns the sum of the lock values, or a
// nonzero code from the store in *code.
template <class Store, class Tracks>
double run_span(const int8_t* sig, int64_t nsamples, int64_t len, int64_t start, bool reversed,
                tw_pll_t* pll, int phase_ix, Store* store, Tracks tracks, int* code) {
  double total_lock = 0.0;
  double cycle_lock = 0.0;
  float prev_frac = 0.0f;
  *code = 0;
  for (int64_t i = 0; i < len; ++i) {
    // i counts loop steps and o is the offset in the span, so tracks are in time order even when
    // the loop runs backwards. With start 100, length 5 and reversed, k goes from 104 down to 100.
    const int64_t o = reversed ? len - 1 - i : i;
    const int64_t k = start + o;
    // Outside the recording the loop is still stepped, with silence as its input.
    const double x = (k < 0 || k >= nsamples) ? 0.0 : (double)sig[k];
    const float frac = tw_pll_step(pll, x);
    // At the first step prev_frac holds no phase of this span yet, so no atom can start there.
    if (i != 0 && is_boundary(phase_ix, prev_frac, frac)) {
      if (store != nullptr && store->size() > 0) {
        tw_atom_t* last = &store->back();
        // An atom's lock is known only when the next one begins. With atoms at 100 and 118 and a
        // lock sum of 16.2, the first gets 16.2 / 18 = 0.9. The absolute value serves reversed
        // runs, where k falls.
        last->lock = (float)(cycle_lock / (double)std::llabs(k - last->smpnum));
      }
      cycle_lock = 0.0;
      if (store != nullptr) {
        tw_atom_t a{};
        a.smpnum = k;
        // Stands for the span's last atom, which no later boundary closes.
        a.lock = 1.0f;
        *code = store->push(a);
        if (*code != 0) return total_lock;
      }
    }
    prev_frac = frac;
    // Comes before the sums because storing may clip pll->lock. The clip does not reach the loop
    // itself: the next step computes the lock anew from the filter's own state.
    tracks.store(o, pll);
    total_lock += pll->lock;
    cycle_lock += pll->lock;
  }
  return total_lock;
}

inline float mean_of(double total_lock, int64_t len) {
  // A length of 0 gives 0 / 0, which is NaN.
  return (float)(total_lock / (double)(float)len);
}

}  // namespace

void pll_print_rancid_lock(int64_t end, double lock, bool progress) {
  if (progress) tw_printf("\b\b\b");
  // The line in progress is broken off for the warning, then its heading is printed again with
  // three blanks for the percentage to overwrite.
  tw_printf("\n");
  tw_flush();
  tw_printf("W: [%lld]: reversed PLL starts with rancid lock: %lf\n", (long long)end, lock);
  tw_printf("    Extracting sync (PLL): ");
  tw_flush();
  if (progress) tw_printf("   ");
}

// Judges the lock left by the previous steps, so it has to be asked before the loop runs on.
bool pll_rancid_lock(const tw_pll_t* pll) { return pll->lock < 0.1; }

float pll_span_collect(const int8_t* carrier, int64_t nsamples, int64_t len, int64_t start,
                       bool reversed, tw_pll_t* pll, int phase_ix, std::vector<tw_atom_t>* atoms) {
  int code = 0;
  double total;
  if (atoms != nullptr) {
    atoms->clear();
    vector_store vs{atoms};
    total =
        run_span(carrier, nsamples, len, start, reversed, pll, phase_ix, &vs, no_tracks{}, &code);
    // A backward run finds the latest atom first; callers get ascending order either way.
    if (reversed) std::reverse(atoms->begin(), atoms->end());
  } else {
    // The store type is spelled out because a null pointer gives the compiler nothing to deduce it
    // from.
    total = run_span<vector_store>(carrier, nsamples, len, start, reversed, pll, phase_ix, nullptr,
                                   no_tracks{}, &code);
  }
  return mean_of(total, len);
}

int pll_span_get_cycs(int8_t** carrier, int64_t nsamples, int64_t len, int64_t start, bool reversed,
                      int rate, tw_pll_t* pll, int phase_ix, tw_atom_t** atoms_out,
                      int32_t* count_out, tw_inspect_block_t* insp, float* mean_lock,
                      bool progress) {
  static const char fn[] = "pll_span_get_cycs";
  if ((float)rate < 100.0f) {
    tw_printf("\nB: %s: nonsensical sample rate %d.\n", fn, rate);
    return TW_E_BUG;
  }
  // Only a warning: the span is still run. The printed position is the end of the span, where a
  // backward run begins.
  if (reversed && pll_rancid_lock(pll)) pll_print_rancid_lock(start + len, pll->lock, progress);
  if (carrier == nullptr || *carrier == nullptr) {
    tw_printf("\nB: %s: NULL carrier passed in.\n", fn);
    return TW_E_BUG;
  }
  const int8_t* sig = *carrier;
  const bool collect = atoms_out != nullptr && count_out != nullptr;
  // Cleared before the steps that can run out of memory, so those errors leave a zero count and a
  // null pointer.
  if (count_out) *count_out = 0;
  if (atoms_out) *atoms_out = nullptr;

  const bool inspect = insp != nullptr && insp->inspect_enabled;
  pll_tracks_t tracks;
  // Allocated before the loop runs, so a failure here leaves the caller's loop state unchanged.
  if (inspect && !tracks.alloc(len)) {
    tw_printf("\nE: Out of memory writing debug files for PLL.\n");
    return TW_E_OOM;
  }

  tw_atom_store store;
  int code = 0;
  tw_atom_store* sp = collect ? &store : nullptr;
  const double total_lock = inspect ? run_span(sig, nsamples, len, start, reversed, pll, phase_ix,
                                               sp, inspect_tracks{&tracks}, &code)
                                    : run_span(sig, nsamples, len, start, reversed, pll, phase_ix,
                                               sp, no_tracks{}, &code);
  if (code != 0) {
    tw_free(store.work);
    return code;
  }
  tw_atom_t* work = store.work;
  const int32_t fill = store.fill;

  *mean_lock = mean_of(total_lock, len);

  if (collect) {
    // The atoms are copied to a block of exactly their number, which passes to the caller.
    tw_atom_t* out = static_cast<tw_atom_t*>(tw_alloc((size_t)fill * sizeof(tw_atom_t)));
    if (out == nullptr) {
      tw_free(work);
      tw_printf("\nE: Out of memory allocating cycles buffer.\n");
      return TW_E_OOM;
    }
    if (reversed) {
      for (int32_t j = 0; j < fill; ++j) out[j] = work[fill - 1 - j];
    } else if (fill > 0) {
      std::memcpy(out, work, (size_t)fill * sizeof(tw_atom_t));
    }
    tw_free(work);
    *atoms_out = out;
    *count_out = fill;
  }

  // The atoms are already handed over here, so a write error is returned along with filled
  // outputs.
  if (inspect) return write_tracks(tracks, len, insp);
  return TW_OK;
}
