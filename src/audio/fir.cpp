#include "audio/fir.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "audio/fir_tables.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/simd.h"

#if TW_HAVE_X86_SIMD
#include <immintrin.h>
#endif

uint32_t tw_rate_index(int rate) {
  switch (rate) {
    case 22050: return 1;
    case 44100: return 2;
    case 48000: return 3;
    default: return 0;
  }
}

int tw_fir_vec_init(tw_fir_t* f, uint32_t type, uint32_t rate_ix) {
  std::memset(f, 0, sizeof *f);
  if (rate_ix < 1 || rate_ix > 3) {
    tw_printf("B: %s: bad sample rate ix %u\n", "tw_fir_vec_init", rate_ix);
    return TW_E_BUG;
  }
  if (type != TW_FIR_INPUT && type != TW_FIR_CARRIER) {
    tw_printf("B: %s: unknown filter type %u\n", "tw_fir_vec_init", type);
    return TW_E_BUG;
  }
  for (const tw_fir_table_t& t : tw_fir_tables) {
    if (t.type != type || t.rate_ix != rate_ix) continue;
    f->taps = t.taps;
    f->delay = t.delay;
    for (uint32_t j = 0; j < t.taps; ++j) {
      const float c = static_cast<float>(t.coef[j]);
      for (float& lane : f->coef[j]) lane = c;
    }
  }
  if (f->taps == 0) {
    tw_printf("B: %s: bad FIR type %u for rate %u\n", "tw_fir_vec_init", type, rate_ix);
    return TW_E_BUG;
  }
  std::memset(f->ring, 0, sizeof(f->ring[0]) * f->taps);
  f->pos = 0;
  return TW_OK;
}

namespace {

// Rows filtered per pass. The inputs of a pass and the taps - 1 rows before
// them sit in one linear history, so the kernels read it without wrapping
// and can keep eight output rows in flight (each row's sum is still one
// chain of fused multiply-adds in tap order, so the results do not change).
constexpr int64_t kBlock = 256;
constexpr int64_t kHistRows = TW_FIR_MAX_TAPS - 1 + kBlock;

// out row i = sum over j of hist row (h0 + i - j) * coef j, for i < n.
void fir_block_portable(const float* hist, int64_t h0, int64_t n, const tw_fir_t* f, float* out) {
  const uint32_t taps = f->taps;
  for (int64_t i = 0; i < n; ++i) {
    const float* x = hist + (h0 + i) * 8;
    for (int l = 0; l < 8; ++l) {
      float acc = 0.0f;
      for (uint32_t j = 0; j < taps; ++j)
        acc = std::fma(x[l - static_cast<int64_t>(j) * 8], f->coef[j][l], acc);
      out[i * 8 + l] = acc;
    }
  }
}

#if TW_HAVE_X86_SIMD
TW_TARGET_AVX2 void fir_block_avx2(const float* hist, int64_t h0, int64_t n, const tw_fir_t* f,
                                   float* out) {
  const uint32_t taps = f->taps;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float* x = hist + (h0 + i) * 8;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (uint32_t j = 0; j < taps; ++j) {
      const __m256 c = _mm256_load_ps(f->coef[j]);
      const float* xj = x - static_cast<int64_t>(j) * 8;
      a0 = _mm256_fmadd_ps(_mm256_load_ps(xj + 0 * 8), c, a0);
      a1 = _mm256_fmadd_ps(_mm256_load_ps(xj + 1 * 8), c, a1);
      a2 = _mm256_fmadd_ps(_mm256_load_ps(xj + 2 * 8), c, a2);
      a3 = _mm256_fmadd_ps(_mm256_load_ps(xj + 3 * 8), c, a3);
      a4 = _mm256_fmadd_ps(_mm256_load_ps(xj + 4 * 8), c, a4);
      a5 = _mm256_fmadd_ps(_mm256_load_ps(xj + 5 * 8), c, a5);
      a6 = _mm256_fmadd_ps(_mm256_load_ps(xj + 6 * 8), c, a6);
      a7 = _mm256_fmadd_ps(_mm256_load_ps(xj + 7 * 8), c, a7);
    }
    float* o = out + i * 8;
    _mm256_storeu_ps(o + 0 * 8, a0);
    _mm256_storeu_ps(o + 1 * 8, a1);
    _mm256_storeu_ps(o + 2 * 8, a2);
    _mm256_storeu_ps(o + 3 * 8, a3);
    _mm256_storeu_ps(o + 4 * 8, a4);
    _mm256_storeu_ps(o + 5 * 8, a5);
    _mm256_storeu_ps(o + 6 * 8, a6);
    _mm256_storeu_ps(o + 7 * 8, a7);
  }
  for (; i < n; ++i) {
    const float* x = hist + (h0 + i) * 8;
    __m256 a = _mm256_setzero_ps();
    for (uint32_t j = 0; j < taps; ++j)
      a = _mm256_fmadd_ps(_mm256_load_ps(x - static_cast<int64_t>(j) * 8),
                          _mm256_load_ps(f->coef[j]), a);
    _mm256_storeu_ps(out + i * 8, a);
  }
}
#endif

}  // namespace

namespace {

// Rows per piece of work handed to a thread, and pieces per round.
constexpr int64_t kPieceRows = 4096;
constexpr int64_t kRoundPieces = 16;

// Filters rows [r_begin, r_end) of vb in place. `start` holds the h0 input
// rows before r_begin, oldest first. The piece that ends the buffer leaves
// the ring as row-by-row filtering would: the last `taps` inputs, each in
// the slot it was written to.
void filter_piece(tw_vec_buf_t* vb, tw_fir_t* f, int64_t r_begin, int64_t r_end, const float* start,
                  bool fast) {
  const int64_t taps = f->taps;
  const int64_t rows = vb->rows;
  const int64_t h0 = taps - 1;  // history row of a pass's first input
  alignas(32) float hist[kHistRows * 8];
  std::memcpy(hist, start, static_cast<size_t>(h0) * 32);
  int64_t n = 0;
  for (int64_t r0 = r_begin; r0 < r_end; r0 += n) {
    n = r_end - r0 < kBlock ? r_end - r0 : kBlock;
    float* rowp = vb->data + r0 * 8;
    std::memcpy(hist + h0 * 8, rowp, static_cast<size_t>(n) * 32);
#if TW_HAVE_X86_SIMD
    if (fast)
      fir_block_avx2(hist, h0, n, f, rowp);
    else
#endif
      fir_block_portable(hist, h0, n, f, rowp);
    (void)fast;
    if (r0 + n < rows) {
      std::memmove(hist, hist + n * 8, static_cast<size_t>(h0) * 32);
    } else {
      const int64_t first = n - 1;  // hist rows first .. first + h0
      for (int64_t q = first; q <= first + h0; ++q) {
        int64_t t = r0 + q - h0;
        int64_t slot = ((static_cast<int64_t>(f->pos) + t) % taps + taps) % taps;
        std::memcpy(f->ring[slot], hist + q * 8, 32);
      }
      f->pos = static_cast<uint32_t>(((static_cast<int64_t>(f->pos) + rows) % taps));
    }
  }
}

}  // namespace

void tw_fir_vec_run(tw_vec_buf_t* vb, tw_fir_t* f, bool progress) {
  if (progress) tw_printf("   ");
  const int64_t taps = f->taps;
  const int64_t rows = vb->rows;
  if (taps > 0 && rows > 0) {
    const int64_t h0 = taps - 1;
    const size_t hist_floats = static_cast<size_t>(h0) * 8;
    // The history of every piece of a round, and of the first piece of the
    // next one, copied out before the round overwrites those rows; one
    // piece covering everything when there is no room for them.
    const int64_t piece_rows = tw_thread_count() > 1 ? kPieceRows : rows;
    const int64_t pieces = (rows + piece_rows - 1) / piece_rows;
    const int64_t per_round = pieces < kRoundPieces ? pieces : kRoundPieces;
    std::unique_ptr<float[]> starts(
        new (std::nothrow) float[static_cast<size_t>(per_round + 1) * hist_floats + 1]);
    const int64_t piece = starts ? piece_rows : rows;
    alignas(32) float first_start[TW_FIR_MAX_TAPS * 8];
    // The first history is the ring's last taps - 1 inputs, oldest first.
    for (int64_t q = 0; q < h0; ++q) {
      int64_t slot = ((static_cast<int64_t>(f->pos) - 1 - q) % taps + taps) % taps;
      std::memcpy(first_start + (h0 - 1 - q) * 8, f->ring[slot], 32);
    }
    [[maybe_unused]] const bool fast = tw_simd_fast();
    const int64_t step = rows / 100;
    auto show = [&](int64_t r0, int64_t r1) {
      if (progress && step != 0)
        for (int64_t m = (r0 + step - 1) / step * step; m < r1; m += step)
          tw_print_progress(true, m, rows, 1.0f, 0);
    };
    if (!starts || piece >= rows) {
      filter_piece(vb, f, 0, rows, first_start, fast);
      show(0, rows);
    } else {
      float* carry = first_start;  // history of the round's first piece
      for (int64_t p0 = 0; p0 < pieces; p0 += per_round) {
        const int64_t np = pieces - p0 < per_round ? pieces - p0 : per_round;
        // Slot k holds the history of piece p0 + k (k >= 1) and, at np, of
        // the next round's first piece.
        for (int64_t k = 1; k <= np; ++k) {
          const int64_t r = (p0 + k) * piece;
          if (r < rows)
            std::memcpy(starts.get() + k * hist_floats, vb->data + (r - h0) * 8, hist_floats * 4);
        }
        std::memcpy(starts.get(), carry, hist_floats * 4);
        tw_parallel_for(
            np,
            [&](int64_t k) {
              const int64_t r0 = (p0 + k) * piece;
              const int64_t r1 = r0 + piece < rows ? r0 + piece : rows;
              filter_piece(vb, f, r0, r1, starts.get() + k * hist_floats, fast);
            },
            [&](int64_t k) {
              const int64_t r0 = (p0 + k) * piece;
              show(r0, r0 + piece < rows ? r0 + piece : rows);
            });
        std::memcpy(first_start, starts.get() + np * hist_floats, hist_floats * 4);
        carry = first_start;
      }
    }
  }
  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
  vb->offset += f->delay;
}
