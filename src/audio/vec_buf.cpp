/*
 * Cuts a recording into eight equal lanes laid side by side, so that one row of eight floats holds
 * one sample from each lane and a filter can work on all eight at once. Init fills the lanes' own
 * rows, then margin rows that repeat the neighbouring lanes, giving a filter real context at the
 * cuts. Unswizzling starts at the buffer's offset, which filtering moves on by its delay, and
 * joins the lanes back into one run of samples. Both directions share the same 8 by 8 transpose,
 * picked at run time.
 */
#include "audio/vec_buf.h"

#include <cmath>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/simd.h"

#if TW_HAVE_X86_SIMD
#include <immintrin.h>
#endif

namespace {

// Eight rows of eight lanes <-> eight runs of eight samples.
void transpose_portable(const float* const in[8], float* const out[8]) {
  for (int j = 0; j < 8; ++j)
    for (int l = 0; l < 8; ++l) out[j][l] = in[l][j];
}

#if TW_HAVE_X86_SIMD
// Transposes in three steps: unpack interleaves pairs of rows, shuffle gathers four rows, and
// permute joins the 128-bit halves. The first two steps work within halves, so u0 holds columns 0
// and 4 of rows 0 to 3; selector 0x20 then builds column 0 from the low halves and 0x31 column 4
// from the high ones.
TW_TARGET_AVX2 void transpose_avx2(const float* const in[8], float* const out[8]) {
  __m256 r0 = _mm256_loadu_ps(in[0]), r1 = _mm256_loadu_ps(in[1]), r2 = _mm256_loadu_ps(in[2]),
         r3 = _mm256_loadu_ps(in[3]), r4 = _mm256_loadu_ps(in[4]), r5 = _mm256_loadu_ps(in[5]),
         r6 = _mm256_loadu_ps(in[6]), r7 = _mm256_loadu_ps(in[7]);
  __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  _mm256_storeu_ps(out[0], _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(out[1], _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(out[2], _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(out[3], _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(out[4], _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(out[5], _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(out[6], _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(out[7], _mm256_permute2f128_ps(u3, u7, 0x31));
}
#endif

using transpose_fn = void (*)(const float* const[8], float* const[8]);

transpose_fn pick_transpose() {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return transpose_avx2;
#endif
  return transpose_portable;
}

// Rows pre + e for e in [e0, e1): every lane's own sample e, or 0 past the
// end of the recording. `full` is the first e at which the last lane has
// run out of samples.
void own_rows(float* d, const float* src, int64_t count, int64_t lane_len, int64_t pre, int64_t e0,
              int64_t e1, transpose_fn tr) {
  // Lane 7 runs out first among rows that are still whole. With count 100 and lane_len 13, full is
  // 100 - 91 = 9: rows 0 to 7 go through the transpose, and the rest take the checked loop, where
  // row 9 of lane 7 is sample 100 and becomes 0.
  int64_t full = count - 7 * lane_len;
  if (full < 0) full = 0;
  int64_t e = e0;
  for (; e + 8 <= e1 && e + 8 <= full; e += 8) {
    const float* in[8];
    float* out[8];
    for (int l = 0; l < 8; ++l) in[l] = src + l * lane_len + e;
    for (int j = 0; j < 8; ++j) out[j] = d + (pre + e + j) * 8;
    tr(in, out);
  }
  for (; e < e1; ++e)
    for (int l = 0; l < 8; ++l) {
      int64_t k = l * lane_len + e;
      d[(pre + e) * 8 + l] = k < count ? src[k] : 0.0f;
    }
}

// Margin rows: before a lane the end of the previous lane, after it the
// start of the next; 0 before the recording, after it, and where a margin
// is longer than a lane.
void margin_rows(float* d, const float* src, int64_t count, int64_t lane_len, int64_t pre,
                 int64_t post) {
  for (int64_t r = 0; r < pre; ++r) {
    // With pre 2 and lane_len 13, rows 0 and 1 give e = 11 and 12, so lane 1 gets samples 11 and
    // 12, just before its own sample 13. A margin longer than the lane makes e negative, and those
    // rows are zeroed.
    int64_t e = r - pre + lane_len;  // position in the previous lane
    for (int l = 0; l < 8; ++l) {
      int64_t k = (l - 1) * lane_len + e;
      d[r * 8 + l] = (l > 0 && e >= 0 && k < count) ? src[k] : 0.0f;
    }
  }
  for (int64_t q = 0; q < post; ++q) {
    const int64_t r = pre + lane_len + q;  // q: position in the next lane
    for (int l = 0; l < 8; ++l) {
      // The k < count test matters here too, since the next lane may lie partly or wholly past the
      // end of a short recording.
      int64_t k = (l + 1) * lane_len + q;
      d[r * 8 + l] = (l < 7 && q < lane_len && k < count) ? src[k] : 0.0f;
    }
  }
}

// Rows per piece of work: big enough to pay for handing it to a thread.
constexpr int64_t kRowChunk = 4096;
int64_t chunks(int64_t rows) { return (rows + kRowChunk - 1) / kRowChunk; }
int64_t chunk_end(int64_t e0, int64_t rows) {
  return e0 + kRowChunk < rows ? e0 + kRowChunk : rows;
}

}  // namespace

int tw_vec_buf_init(tw_vec_buf_t* vb, const float* src, int64_t count, int64_t pre, int64_t post,
                    bool progress, const char* prefix) {
  std::memset(vb, 0, sizeof *vb);
  vb->type = 1;
  vb->count = count;
  // Rounds count up to a multiple of 8 and divides by 8: 17 becomes 24, giving lanes of 3. A count
  // of 0 gives 0.
  vb->lane_len = (((count - 1) | 7) + 1) / 8;
  vb->rows = pre + vb->lane_len + post;

  if (vb->rows > TW_VEC_ROWS_MAX) {
    tw_printf("E: %s: vector data alloc too large\n", "tw_vec_buf_init");
    // Zeroing resets type to 0, so a later tw_vec_buf_free does not release anything.
    std::memset(vb, 0, sizeof *vb);
    return TW_E_TOO_MANY_FRAMES;
  }
  // With a source every row is written below, zeros included, so only a
  // buffer without one needs clearing here.
  const size_t bytes = static_cast<size_t>(vb->rows) * 32;
  vb->data = static_cast<float*>(src ? tw_alloc(bytes) : tw_calloc(bytes));
  if (!vb->data) {
    tw_printf("E: Out of memory allocating vector data.\n");
    std::memset(vb, 0, sizeof *vb);
    return TW_E_OOM;
  }
  // Row of the lanes' first own sample; the margin before it is context for the filter.
  vb->offset = pre;
  if (!src) return TW_OK;

  tw_printf("%sSwizzling: ", prefix);
  tw_flush();
  if (progress) tw_printf("   ");

  const int64_t lane_len = vb->lane_len;
  const transpose_fn tr = pick_transpose();
  tw_progress_cursor pc(progress, count);
  for (int64_t e0 = 0; e0 < lane_len; e0 += kRowChunk) {
    int64_t e1 = e0 + kRowChunk < lane_len ? e0 + kRowChunk : lane_len;
    own_rows(vb->data, src, count, lane_len, pre, e0, e1, tr);
    // The integer quotient is at most 8 and may round down, so progress can lag (100 / 13 * 13 =
    // 91) but not pass count; the call after the margins completes it.
    pc.upto(count / lane_len * e1);
  }
  margin_rows(vb->data, src, count, lane_len, pre, post);
  pc.upto(count);

  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
  return TW_OK;
}

// On success the caller owns the new array in *out; on failure *out is left untouched. It holds
// lane_len * 8 samples, which can exceed count by up to 7, the surplus coming from the padding at
// the end of lane 7.
int tw_vec_buf_unswizzle(const tw_vec_buf_t* vb, float** out, bool progress, const char* prefix,
                         const char* suffix) {
  if (vb->type != 1) {
    tw_printf("B: %s: bad vector buf type %u\n", "tw_vec_buf_unswizzle",
              static_cast<unsigned>(vb->type));
    return TW_E_BUG;
  }
  if (!out) {
    tw_printf("B: %s: f_out is NULL\n", "tw_vec_buf_unswizzle");
    return TW_E_BUG;
  }
  const int64_t lane_len = vb->lane_len;
  const int64_t total = lane_len * 8;
  float* f = static_cast<float*>(tw_alloc(static_cast<size_t>(total) * sizeof(float)));
  if (!f) {
    tw_printf("E: Out of memory allocating vector unswizzle buffer.\n");
    return TW_E_OOM;
  }
  tw_printf("%sUnswizzling%s: ", prefix, suffix);
  if (progress) tw_printf("   ");

  const transpose_fn tr = pick_transpose();
  // Reads lane_len rows from offset, so offset + lane_len must not exceed rows: post has to cover
  // any delay the filters have added.
  const float* d = vb->data + vb->offset * 8;
  tw_progress_cursor pc(progress, total);
  // Chunks write separate ranges of e within each lane's run, so the threads need no locking.
  tw_parallel_for(
      chunks(lane_len),
      [&](int64_t c) {
        const int64_t e0 = c * kRowChunk;
        const int64_t e1 = chunk_end(e0, lane_len);
        int64_t e = e0;
        for (; e + 8 <= e1; e += 8) {
          const float* in[8];
          float* o[8];
          for (int j = 0; j < 8; ++j) in[j] = d + (e + j) * 8;
          for (int l = 0; l < 8; ++l) o[l] = f + l * lane_len + e;
          tr(in, o);
        }
        for (; e < e1; ++e)
          for (int l = 0; l < 8; ++l) f[l * lane_len + e] = d[e * 8 + l];
      },
      [&](int64_t c) { pc.upto(8 * chunk_end(c * kRowChunk, lane_len)); });
  pc.upto(total);

  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
  *out = f;
  return TW_OK;
}

// Prints the same messages as tw_vec_buf_unswizzle and runs the progress display straight to
// total, without touching a buffer.
void tw_vec_buf_show_unswizzle(int64_t total, bool progress, const char* prefix,
                               const char* suffix) {
  tw_printf("%sUnswizzling%s: ", prefix, suffix);
  if (progress) tw_printf("   ");
  tw_progress_cursor pc(progress, total);
  pc.upto(total);
  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
}

void tw_vec_buf_free(tw_vec_buf_t* vb) {
  // Type 1 marks a buffer that init completed. The clearing that follows makes a second call do
  // nothing more.
  if (vb->type == 1) tw_free(vb->data);
  std::memset(vb, 0, sizeof *vb);
}
