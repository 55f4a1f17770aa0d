/*
 * Filters and normalises a recording in its swizzled form, where a row holds eight floats, one per
 * lane, and each lane is one stretch of lane_len consecutive samples. The prefilter runs the input
 * FIR over the buffer in place of the old samples and can then write the result out in time order.
 * Normalising takes two passes, one to find the peak and one to divide by it. Both passes work on
 * whole rows and choose between AVX2 and portable loops at run time.
 */
#include "audio/conditioning.h"

#include <cmath>

#include "audio/audio.h"
#include "audio/fir.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/progress.h"
#include "common/s16.h"
#include "common/simd.h"
#include "inspect/writers.h"

#if TW_HAVE_X86_SIMD
#include <immintrin.h>
#endif

namespace {

// Writes the filtered signal, at half level, to "filtered.wav".
int write_filtered_inspection(const tw_vec_buf_t* vb, tw_inspect_block_t* insp) {
  const int64_t lane_len = vb->lane_len;
  tw_block<int16_t> copy(tw_alloc_array<int16_t>(static_cast<size_t>(lane_len) * 8));
  if (!copy) {
    tw_printf("E: Out of memory allocating vector unswizzle buffer.\n");
    return TW_E_OOM;
  }
  // Skips the margin rows, so row 0 of d is the first row of real samples.
  const float* d = vb->data + vb->offset * 8;
  // Puts the lanes end to end again. With lane_len 1000, lane 2 of row 5 is read from d[42] and
  // becomes sample 2005.
  for (int l = 0; l < 8; ++l)
    for (int64_t e = 0; e < lane_len; ++e)
      copy.get()[l * lane_len + e] = tw_float_to_s16(0.5f * d[e * 8 + l]);

  tw_inspect_t* slot = &insp->inspect_files[TW_INSPECT_FILTERED];
  int rc = tw_inspect_file_init(slot);
  // Appends count samples rather than the lane_len * 8 the copy holds, so any filler after the
  // recording's end stays out of the file.
  if (rc == TW_OK) rc = tw_inspect_append_s16(slot, copy.get(), vb->count);
  if (rc != TW_OK) tw_printf("E: Error writing walk mode filtered inspection file.\n");
  return rc;
}

// Largest |x| over rows [r0, r1) per lane; a value that is not a number
// never wins.
void peak_rows_portable(const float* d, int64_t r0, int64_t r1, float amp[8]) {
  // amp is both input and output: peaks carry over from one call to the next, which lets the
  // caller search in pieces, provided it starts from zeros.
  for (int64_t r = r0; r < r1; ++r)
    for (int l = 0; l < 8; ++l) {
      float a = std::fabs(d[r * 8 + l]);
      if (a > amp[l]) amp[l] = a;
    }
}

void scale_rows_portable(float* d, int64_t r0, int64_t r1, float amplitude) {
  for (int64_t i = r0 * 8; i < r1 * 8; ++i) d[i] = d[i] / amplitude;
}

#if TW_HAVE_X86_SIMD
TW_TARGET_AVX2 void peak_rows_avx2(const float* d, int64_t r0, int64_t r1, float amp[8]) {
  // The mask clears the sign bit of each float, which gives its absolute value.
  const __m256 mag = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 a = _mm256_loadu_ps(amp);
  for (int64_t r = r0; r < r1; ++r) {
    __m256 x = _mm256_and_ps(_mm256_loadu_ps(d + r * 8), mag);
    // The order of the operands matters: this instruction returns the second one when either is
    // not a number, so swapping them would let a bad sample replace the peak.
    a = _mm256_max_ps(x, a);  // takes a when x is not a number
  }
  _mm256_storeu_ps(amp, a);
}

TW_TARGET_AVX2 void scale_rows_avx2(float* d, int64_t r0, int64_t r1, float amplitude) {
  const __m256 s = _mm256_set1_ps(amplitude);
  for (int64_t r = r0; r < r1; ++r)
    _mm256_storeu_ps(d + r * 8, _mm256_div_ps(_mm256_loadu_ps(d + r * 8), s));
}
#endif

void peak_rows(const float* d, int64_t r0, int64_t r1, float amp[8]) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return peak_rows_avx2(d, r0, r1, amp);
#endif
  peak_rows_portable(d, r0, r1, amp);
}

void scale_rows(float* d, int64_t r0, int64_t r1, float amplitude) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return scale_rows_avx2(d, r0, r1, amplitude);
#endif
  scale_rows_portable(d, r0, r1, amplitude);
}

// Runs body over [0, total) in pieces that end where the progress display
// next changes, showing the display (scale 0.5, the given offset) there.
template <class F>
void with_half_progress(bool progress, int64_t total, int64_t offset, F body) {
  // A total below 100 makes the step 0, and the loop below would never advance, so such work runs
  // in one piece. A total of 205 gives steps of 2 and a last piece of 1.
  const int64_t step = total / 100;
  if (!progress || step == 0) {
    if (total > 0) body(0, total);
    return;
  }
  for (int64_t i = 0; i < total; i += step) {
    tw_print_progress(true, i, total, 0.5f, offset);
    body(i, i + step < total ? i + step : total);
  }
}

}  // namespace

int tw_run_prefilter_vector(int rate, tw_vec_buf_t* vb, tw_inspect_block_t* insp, bool progress) {
  const uint32_t ix = tw_rate_index(rate);
  if (ix == 0) {
    // Called for its warning; the code returned is set below.
    tw_test_rate_legal(rate);
    tw_printf("B: %s: illegal sample rate %u.\n", "tw_run_prefilter_vector",
              static_cast<unsigned>(rate));
    return TW_E_RATE;
  }
  // Each thread has its own filter, and tw_fir_vec_init sets it up again on every call.
  static thread_local tw_fir_t fir;  // about 64 KB: kept off the stack
  int rc = tw_fir_vec_init(&fir, TW_FIR_INPUT, ix);
  if (rc != TW_OK) return rc;

  tw_printf("  Filtering: ");
  tw_flush();
  tw_fir_vec_run(vb, &fir, progress);

  // Must follow the filter run, since it reads the buffer the filter has just changed. insp is
  // read even with inspection off, so it may not be null.
  if (insp->inspect_enabled) return write_filtered_inspection(vb, insp);
  return TW_OK;
}

void tw_normalise_vector(tw_vec_buf_t* vb, bool progress) {
  tw_printf("    Normalise: ");
  if (progress) tw_printf("   ");

  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // The peak is sought in the lane_len rows of samples only, without the margins.
  const int64_t first = vb->offset;
  with_half_progress(progress, vb->lane_len, 0, [&](int64_t i0, int64_t i1) {
    peak_rows(vb->data, first + i0, first + i1, lanes);
  });
  // The lanes are parts of one recording, so they share one divisor and keep their levels relative
  // to each other. With a peak of 0.5, a sample of 0.25 becomes 0.5.
  float amplitude = 0.0f;
  for (float a : lanes)
    if (a > amplitude) amplitude = a;

  // Covers all rows, margins included, so that these stay at the same level as the samples. The
  // offset of 50 carries the display on from the first pass.
  with_half_progress(progress, vb->rows, 50,
                     [&](int64_t j0, int64_t j1) { scale_rows(vb->data, j0, j1, amplitude); });

  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done. Maximum amplitude was %.3lf.\n", static_cast<double>(amplitude));
  // The amplitude was measured before scaling, so the warning is about the input as it arrived.
  if (amplitude > 0.999f) tw_printf("    W: Input audio may be clipped.\n");
}
