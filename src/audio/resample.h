// Converting one channel from one rate to another (soxr, high quality),
// fed a piece at a time so that a long recording is never held whole.
#pragma once
#include <cstddef>
#include <vector>

struct tw_resampler_t {
  void* soxr = nullptr;  // soxr_t
  double ratio = 1.0;
  tw_resampler_t() = default;
  tw_resampler_t(const tw_resampler_t&) = delete;
  tw_resampler_t& operator=(const tw_resampler_t&) = delete;
  ~tw_resampler_t();
};

// TW_OK, or TW_E_RATE when soxr refuses the rates.
int tw_resampler_open(int from, int to, tw_resampler_t* r);
// Appends to *out what `n` more samples give; `last` flushes the filter,
// so that the output runs to the end of the input. TW_OK, TW_E_OOM or
// TW_E_RATE (soxr failed).
int tw_resampler_push(tw_resampler_t* r, const float* in, size_t n, bool last,
                      std::vector<float>* out);
