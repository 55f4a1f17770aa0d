#include <cmath>
#include <cstdlib>
#include <cstring>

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
  switch (phase_ix) {
    case 2: return prev > frac;
    case 0: return prev < 0.5f && frac >= 0.5f;
    case 1: return prev < 0.75f && frac >= 0.75f;
    default: return prev < 0.25f && frac >= 0.25f;
  }
}

void store_tracks(pll_tracks_t& t, int64_t o, tw_pll_t* pll) {
  t.v[0].get()[o] = tw_double_to_s16(pll->osc_out);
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

}  // namespace

int pll_span_get_cycs(int8_t** carrier, int64_t nsamples, int64_t len, int64_t start, bool reversed,
                      int rate, tw_pll_t* pll, int phase_ix, tw_atom_t** atoms_out,
                      int32_t* count_out, tw_inspect_block_t* insp, float* mean_lock,
                      bool progress) {
  static const char fn[] = "pll_span_get_cycs";
  if ((float)rate < 100.0f) {
    tw_printf("\nB: %s: nonsensical sample rate %d.\n", fn, rate);
    return TW_E_BUG;
  }
  if (reversed && pll->lock < 0.1) {
    if (progress) tw_printf("\b\b\b");
    tw_printf("\n");
    tw_flush();
    tw_printf("W: [%lld]: reversed PLL starts with rancid lock: %lf\n", (long long)(start + len),
              pll->lock);
    tw_printf("    Extracting sync (PLL): ");
    tw_flush();
    if (progress) tw_printf("   ");
  }
  if (carrier == nullptr || *carrier == nullptr) {
    tw_printf("\nB: %s: NULL carrier passed in.\n", fn);
    return TW_E_BUG;
  }
  const int8_t* sig = *carrier;
  const bool collect = atoms_out != nullptr && count_out != nullptr;
  if (count_out) *count_out = 0;
  if (atoms_out) *atoms_out = nullptr;

  const bool inspect = insp != nullptr && insp->inspect_enabled;
  pll_tracks_t tracks;
  if (inspect && !tracks.alloc(len)) {
    tw_printf("\nE: Out of memory writing debug files for PLL.\n");
    return TW_E_OOM;
  }

  tw_atom_t* work = nullptr;
  int32_t fill = 0;
  int64_t cap = 0;
  double total_lock = 0.0;
  double cycle_lock = 0.0;
  float prev_frac = 0.0f;

  for (int64_t i = 0; i < len; ++i) {
    const int64_t o = reversed ? len - 1 - i : i;
    const int64_t k = start + o;
    const double x = (k < 0 || k >= nsamples) ? 0.0 : (double)sig[k];
    const float frac = tw_pll_step(pll, x);
    if (i != 0 && is_boundary(phase_ix, prev_frac, frac)) {
      if (collect && fill > 0) {
        tw_atom_t* last = &work[fill - 1];
        last->lock = (float)(cycle_lock / (double)std::llabs(k - last->smpnum));
      }
      cycle_lock = 0.0;
      if (collect) {
        tw_atom_t a{};
        a.smpnum = k;
        a.lock = 1.0f;
        int r = tw_append_atom(&work, &fill, &cap, &a);
        if (r != 0) {
          tw_free(work);
          return r;
        }
      }
    }
    prev_frac = frac;
    if (inspect) store_tracks(tracks, o, pll);
    total_lock += pll->lock;
    cycle_lock += pll->lock;
  }

  *mean_lock = (float)(total_lock / (double)(float)len);

  if (collect) {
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

  if (inspect) return write_tracks(tracks, len, insp);
  return TW_OK;
}
