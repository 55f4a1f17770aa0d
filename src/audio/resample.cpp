/*
 * A soxr stream converts one channel in successive pushes: opening fixes the rates and their
 * ratio, pushes append output to the caller's vector, and the last push drains what the filter
 * still holds.
 */
#include "audio/resample.h"

#include <soxr.h>

#include <cmath>
#include <new>

#include "common/codes.h"

tw_resampler_t::~tw_resampler_t() {
  if (soxr) soxr_delete(static_cast<soxr_t>(soxr));
}

int tw_resampler_open(int from, int to, tw_resampler_t* r) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t e = nullptr;
  r->soxr = soxr_create(from, to, 1, &e, &io, &q, nullptr);
  r->ratio = static_cast<double>(to) / from;
  return e || !r->soxr ? TW_E_RATE : TW_OK;
}

int tw_resampler_push(tw_resampler_t* r, const float* in, size_t n, bool last,
                      std::vector<float>* out) {
  auto s = static_cast<soxr_t>(r->soxr);
  try {
    // Output expected from n samples plus 256 spare: 1000 samples from 22050 to 44100 Hz give 2000
    // + 256 = 2256.
    const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(n) * r->ratio)) + 256;
    size_t used = 0;
    for (;;) {
      const bool feeding = used < n;
      // Input used up: without `last` the filter keeps its tail for more.
      if (!feeding && !last) break;
      const size_t at = out->size();
      out->resize(at + room);
      size_t idone = 0, odone = 0;
      // A null input tells soxr that the stream has ended, so the filter tail comes out.
      soxr_error_t e =
          feeding ? soxr_process(s, in + used, n - used, &idone, out->data() + at, room, &odone)
                  : soxr_process(s, nullptr, 0, &idone, out->data() + at, room, &odone);
      // Trims the unused room before the error check, leaving no filler in *out.
      out->resize(at + odone);
      if (e) return TW_E_RATE;
      used += idone;
      if (feeding ? idone == 0 && odone == 0 : odone == 0) break;
    }
  } catch (const std::bad_alloc&) {
    return TW_E_OOM;
  }
  return TW_OK;
}
