#include "analysis/goertzel.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "analysis/kernel_tuning.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "common/progress.h"

#if TW_HAVE_X86_SIMD
#include <immintrin.h>
#endif

namespace {

constexpr int kDefaultRows = 4;
int g_rows_per_pass = kDefaultRows;

struct maxima_t {
  float p0 = 0.0f;
  float p1 = 0.0f;
  float conf = 0.0f;
};

// Strict comparisons: a NaN never takes the place of a maximum.
inline void update_maxima(maxima_t* m, const float* p0, const float* p1) {
  for (int l = 0; l < 8; l++) {
    if (p0[l] > m->p0) m->p0 = p0[l];
    if (p1[l] > m->p1) m->p1 = p1[l];
    float c = std::fabs(p0[l] - p1[l]);
    if (c > m->conf) m->conf = c;
  }
}

// One row of eight positions; rows outside the buffer read as zero, so
// this also serves the edges of a buffer with short margins.
void row_portable(const tw_vec_buf_t* in, int64_t k, int window, int half, const float* c0,
                  const float* c1, const float* sc, float* o0, float* o1) {
  static const float zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  float a1[8] = {}, a2[8] = {}, b1[8] = {}, b2[8] = {};
  for (int j = 0; j < window; j++) {
    int64_t r = k - half + j;
    const float* x = (r >= 0 && r < in->rows) ? in->data + r * 8 : zeros;
    for (int l = 0; l < 8; l++) {
      float sa = std::fma(c0[l], a1[l], x[l]) - a2[l];
      a2[l] = a1[l];
      a1[l] = sa;
      float sb = std::fma(c1[l], b1[l], x[l]) - b2[l];
      b2[l] = b1[l];
      b1[l] = sb;
    }
  }
  for (int l = 0; l < 8; l++) {
    float ta = (a1[l] * c0[l]) * a2[l];
    o0[l] = std::fma(a2[l], a2[l], std::fma(a1[l], a1[l], -ta));
    float tb = (b1[l] * c1[l]) * b2[l];
    o1[l] = std::fma(b2[l], b2[l], std::fma(b1[l], b1[l], -tb)) * sc[l];
  }
}

#if TW_HAVE_X86_SIMD
struct vmax_t {
  __m256 p0, p1, conf;
};

// R consecutive rows at once: 2R independent recurrences hide the latency
// of the fused multiply-add. x points at the first window row of the first
// output row; every row the window touches lies inside the buffer.
template <int R>
TW_TARGET_AVX2 void rows_avx2(const float* x, int window, __m256 c0, __m256 c1, __m256 sc,
                              float* o0, float* o1, vmax_t* m) {
  __m256 a1[R], a2[R], b1[R], b2[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; r++) {
    a1[r] = a2[r] = b1[r] = b2[r] = _mm256_setzero_ps();
  }
  // Two steps per turn, each state pair updated in place: the newer value
  // overwrites the older one, so no register moves are needed.
  int j = 0;
  for (; j + 2 <= window; j += 2) {
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
      __m256 v = _mm256_load_ps(x + (j + r) * 8);
      a2[r] = _mm256_sub_ps(_mm256_fmadd_ps(c0, a1[r], v), a2[r]);
      b2[r] = _mm256_sub_ps(_mm256_fmadd_ps(c1, b1[r], v), b2[r]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
      __m256 v = _mm256_load_ps(x + (j + 1 + r) * 8);
      a1[r] = _mm256_sub_ps(_mm256_fmadd_ps(c0, a2[r], v), a1[r]);
      b1[r] = _mm256_sub_ps(_mm256_fmadd_ps(c1, b2[r], v), b1[r]);
    }
  }
  if (j < window) {
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
      __m256 v = _mm256_load_ps(x + (j + r) * 8);
      __m256 sa = _mm256_sub_ps(_mm256_fmadd_ps(c0, a1[r], v), a2[r]);
      a2[r] = a1[r];
      a1[r] = sa;
      __m256 sb = _mm256_sub_ps(_mm256_fmadd_ps(c1, b1[r], v), b2[r]);
      b2[r] = b1[r];
      b1[r] = sb;
    }
  }
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
#pragma GCC unroll 8
  for (int r = 0; r < R; r++) {
    __m256 ta = _mm256_mul_ps(_mm256_mul_ps(a1[r], c0), a2[r]);
    __m256 p0 = _mm256_fmadd_ps(a2[r], a2[r], _mm256_fmsub_ps(a1[r], a1[r], ta));
    __m256 tb = _mm256_mul_ps(_mm256_mul_ps(b1[r], c1), b2[r]);
    __m256 p1 = _mm256_mul_ps(_mm256_fmadd_ps(b2[r], b2[r], _mm256_fmsub_ps(b1[r], b1[r], tb)), sc);
    _mm256_store_ps(o0 + r * 8, p0);
    _mm256_store_ps(o1 + r * 8, p1);
    // max(v, m) keeps m when v is NaN or equal, like the strict scalar test.
    m->p0 = _mm256_max_ps(p0, m->p0);
    m->p1 = _mm256_max_ps(p1, m->p1);
    m->conf = _mm256_max_ps(_mm256_and_ps(_mm256_sub_ps(p0, p1), abs_mask), m->conf);
  }
}

using rows_fn = void (*)(const float*, int, __m256, __m256, __m256, float*, float*, vmax_t*);

TW_TARGET_AVX2 rows_fn pick_rows_fn(int r) {
  switch (r) {
    case 1: return rows_avx2<1>;
    case 2: return rows_avx2<2>;
    case 3: return rows_avx2<3>;
    case 4: return rows_avx2<4>;
    case 5: return rows_avx2<5>;
    case 6: return rows_avx2<6>;
    case 7: return rows_avx2<7>;
    default: return rows_avx2<8>;
  }
}

// Rows [e0, e1) of every lane; row e goes to o0/o1 + (e - e0) * 8.
TW_TARGET_AVX2 void run_avx2(const tw_vec_buf_t* in, int window, const tw_v8f* c0v,
                             const tw_v8f* c1v, const tw_v8f* scv, float* o0, float* o1, int64_t e0,
                             int64_t e1, maxima_t* mx) {
  const int half = window / 2;
  const int R = g_rows_per_pass;
  rows_fn many = pick_rows_fn(R);
  const __m256 c0 = _mm256_load_ps(c0v->v), c1 = _mm256_load_ps(c1v->v),
               sc = _mm256_load_ps(scv->v);
  vmax_t m{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  int64_t e = e0;
  while (e < e1) {
    const int64_t k = in->offset + e;
    const int64_t first = k - half;
    // Every row is computed by the same operations whichever of the three
    // routes takes it, so where a piece of work ends changes no result.
    if (first >= 0 && e + R <= e1 && first + window + R - 1 <= in->rows) {
      many(in->data + first * 8, window, c0, c1, sc, o0 + (e - e0) * 8, o1 + (e - e0) * 8, &m);
      e += R;
    } else if (first >= 0 && first + window <= in->rows) {
      rows_avx2<1>(in->data + first * 8, window, c0, c1, sc, o0 + (e - e0) * 8, o1 + (e - e0) * 8,
                   &m);
      e += 1;
    } else {
      float* p0 = o0 + (e - e0) * 8;
      float* p1 = o1 + (e - e0) * 8;
      row_portable(in, k, window, half, c0v->v, c1v->v, scv->v, p0, p1);
      update_maxima(mx, p0, p1);
      e += 1;
    }
  }
  alignas(32) float l0[8], l1[8], lc[8];
  _mm256_store_ps(l0, m.p0);
  _mm256_store_ps(l1, m.p1);
  _mm256_store_ps(lc, m.conf);
  for (int l = 0; l < 8; l++) {
    if (l0[l] > mx->p0) mx->p0 = l0[l];
    if (l1[l] > mx->p1) mx->p1 = l1[l];
    if (lc[l] > mx->conf) mx->conf = lc[l];
  }
}
#endif

void run_portable(const tw_vec_buf_t* in, int window, const tw_v8f* c0, const tw_v8f* c1,
                  const tw_v8f* sc, float* o0, float* o1, int64_t e0, int64_t e1, maxima_t* mx) {
  const int half = window / 2;
  for (int64_t e = e0; e < e1; e++) {
    float* p0 = o0 + (e - e0) * 8;
    float* p1 = o1 + (e - e0) * 8;
    row_portable(in, in->offset + e, window, half, c0->v, c1->v, sc->v, p0, p1);
    update_maxima(mx, p0, p1);
  }
}

void run_rows(const tw_vec_buf_t* in, int window, const tw_v8f* c0, const tw_v8f* c1,
              const tw_v8f* sc, float* o0, float* o1, int64_t e0, int64_t e1, maxima_t* mx) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return run_avx2(in, window, c0, c1, sc, o0, o1, e0, e1, mx);
#endif
  run_portable(in, window, c0, c1, sc, o0, o1, e0, e1, mx);
}

// Rows per piece of work handed to a thread, and per tile of a piece that
// is turned into track order.
constexpr int64_t kRowChunk = 4096;
constexpr int64_t kTileRows = 256;

// Where the powers go: eight-lane rows (two vector buffers) or two tracks
// in recording order (lane l's row e is sample l * lane_len + e).
struct power_sink {
  tw_vec_buf_t* rows = nullptr;
  float* track0 = nullptr;
  float* track1 = nullptr;
};

void piece_into_tracks(const tw_vec_buf_t* in, int window, const tw_v8f* c0, const tw_v8f* c1,
                       const tw_v8f* sc, const power_sink& sink, int64_t e0, int64_t e1,
                       maxima_t* mx) {
  const int64_t lane_len = in->lane_len;
  alignas(32) float t0[kTileRows * 8];
  alignas(32) float t1[kTileRows * 8];
  for (int64_t a = e0; a < e1; a += kTileRows) {
    const int64_t b = a + kTileRows < e1 ? a + kTileRows : e1;
    run_rows(in, window, c0, c1, sc, t0, t1, a, b, mx);
    for (int l = 0; l < 8; l++) {
      float* d0 = sink.track0 + l * lane_len + a;
      float* d1 = sink.track1 + l * lane_len + a;
      for (int64_t j = 0; j < b - a; j++) {
        d0[j] = t0[j * 8 + l];
        d1[j] = t1[j * 8 + l];
      }
    }
  }
}

// All rows, in pieces on the run's threads, then the maxima and the text.
int compute_powers(const tw_vec_buf_t* in, int window, const tw_v8f* c0, const tw_v8f* c1,
                   const tw_v8f* hf_scale, float* max_power0, float* max_power1, float* max_power,
                   float* max_confidence, const power_sink& sink, bool progress) {
  tw_printf("    Scaling 2400 Hz Goertzel power by fixed value of %.1f.\n",
            static_cast<double>(hf_scale->v[0]));
  tw_printf("    Computing Goertzel oversamples (window %d): ", window);
  tw_flush();
  if (progress) tw_printf("   ");

  // Each piece keeps its own maxima and joins them into the run's when it
  // ends; maxima by strict comparison come out the same in any order.
  const int64_t lane_len = in->lane_len;
  const int64_t pieces = (lane_len + kRowChunk - 1) / kRowChunk;
  maxima_t mx;
  std::mutex mx_lock;
  tw_progress_cursor pc(progress, lane_len);
  tw_parallel_for(
      pieces,
      [&](int64_t p) {
        const int64_t e0 = p * kRowChunk;
        const int64_t e1 = e0 + kRowChunk < lane_len ? e0 + kRowChunk : lane_len;
        maxima_t m;
        if (sink.rows)
          run_rows(in, window, c0, c1, hf_scale, sink.rows[0].data + e0 * 8,
                   sink.rows[1].data + e0 * 8, e0, e1, &m);
        else
          piece_into_tracks(in, window, c0, c1, hf_scale, sink, e0, e1, &m);
        std::lock_guard<std::mutex> lk(mx_lock);
        if (m.p0 > mx.p0) mx.p0 = m.p0;
        if (m.p1 > mx.p1) mx.p1 = m.p1;
        if (m.conf > mx.conf) mx.conf = m.conf;
      },
      [&](int64_t p) { pc.upto(p + 1 < pieces ? (p + 1) * kRowChunk : lane_len); });

  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");

  *max_power0 = mx.p0;
  *max_power1 = mx.p1;
  *max_confidence = mx.conf;
  *max_power = mx.p0;
  if (mx.p1 > *max_power) *max_power = mx.p1;

  if (*max_power < 0.001f) {
    tw_printf("E: No signal detected anywhere. Unable to continue.\n");
    return TW_E_NO_SIGNAL;
  }
  tw_printf("      Maximum 0-value power:   %f\n", static_cast<double>(mx.p0));
  tw_printf("      Maximum 1-value power:   %f\n", static_cast<double>(mx.p1));
  tw_printf("      Maximum confidence:      %f\n", static_cast<double>(mx.conf));
  return TW_OK;
}

}  // namespace

void tw_goertzel_set_rows_per_pass(int rows) {
  g_rows_per_pass = (rows >= 1 && rows <= 8) ? rows : kDefaultRows;
}
int tw_goertzel_rows_per_pass() { return g_rows_per_pass; }

int tw_goertzel_oversample(const tw_vec_buf_t* in, int window, const tw_v8f* c0, const tw_v8f* c1,
                           const tw_v8f* hf_scale, float* max_power0, float* max_power1,
                           float* max_power, float* max_confidence, tw_vec_buf_t out[2],
                           bool progress) {
  *max_power0 = 0.0f;
  *max_power1 = 0.0f;
  *max_power = 0.0f;
  *max_confidence = 0.0f;

  int e = tw_vec_buf_init(&out[0], nullptr, in->count, 0, 0, false, "");
  if (e != TW_OK) return e;
  e = tw_vec_buf_init(&out[1], nullptr, in->count, 0, 0, false, "");
  if (e != TW_OK) {
    tw_vec_buf_free(&out[0]);
    return e;
  }

  power_sink sink;
  sink.rows = out;
  return compute_powers(in, window, c0, c1, hf_scale, max_power0, max_power1, max_power,
                        max_confidence, sink, progress);
}

int tw_goertzel_tracks(const tw_vec_buf_t* in, int window, const tw_v8f* c0, const tw_v8f* c1,
                       const tw_v8f* hf_scale, float* max_power0, float* max_power1,
                       float* max_power, float* max_confidence, tw_goertzel_t* g, float* reuse,
                       bool progress) {
  *max_power0 = *max_power1 = *max_power = *max_confidence = 0.0f;
  g->power0 = g->power1 = nullptr;
  const size_t n = static_cast<size_t>(in->lane_len) * 8;
  tw_block<float> t0(reuse ? reuse : tw_alloc_array<float>(n));
  tw_block<float> t1(t0 ? tw_alloc_array<float>(n) : nullptr);
  if (!t1) {
    tw_printf("E: Out of memory allocating vector unswizzle buffer.\n");
    return TW_E_OOM;
  }
  power_sink sink;
  sink.track0 = t0.get();
  sink.track1 = t1.get();
  const int e = compute_powers(in, window, c0, c1, hf_scale, max_power0, max_power1, max_power,
                               max_confidence, sink, progress);
  if (e != TW_OK) return e;
  // The powers used to be turned into tracks one after the other; the
  // text of those steps stays.
  tw_vec_buf_show_unswizzle(static_cast<int64_t>(n), progress, "    ", " (1200 Hz)");
  tw_vec_buf_show_unswizzle(static_cast<int64_t>(n), progress, "    ", " (2400 Hz)");
  g->power0 = t0.release();
  g->power1 = t1.release();
  return TW_OK;
}
