/*
 * Estimates how fast a recording ran, span by span: a Goertzel recurrence tries whole-hertz
 * frequencies around two nominal tones, and the strongest one divided by its nominal tone is the
 * speed. Both span entry points go through populate, which measures a batch of spans in parallel
 * into local arrays and then walks that batch in order, since a rejected speed is replaced by the
 * last accepted one. The blocks-per-pass setting changes how the fast scan groups its work, not
 * which frequencies it tries. It is a plain int read on the worker threads, so it must not change
 * during a measurement.
 */
#include "analysis/tape_speed.h"

#include <cmath>
#include <cstring>

#include "analysis/kernel_tuning.h"
#include "audio/fir.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "common/s16.h"
#include "common/simd.h"
#include "common/tones.h"
#include "inspect/writers.h"

#if TW_HAVE_X86_SIMD
#include <immintrin.h>
#endif

namespace {

constexpr int64_t kMaxScanLen = 10000;
constexpr float kNominal0 = TW_TONE0_HZ;
constexpr float kNominal1 = TW_TONE1_HZ;
constexpr float kSpeedMin = 0.85f;
constexpr float kSpeedMax = 1.15f;
constexpr int kMaxBlocks = 8;
constexpr int kDefaultBlocks = 7;
int g_blocks_per_pass = kDefaultBlocks;

// Progress text lives in a field of 16 characters: 16 backspaces return to its start and the next
// text overwrites it. Any change to the progress formats must keep that width.
const char kBackspaces16[] = "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b";
const char kBlanks16[] = "                ";

// Coefficients of one block of eight frequencies, f .. f + 7 Hz.
void block_coefs(int f, int rate, float* c) {
  for (int b = 0; b < 8; b++) {
    // The Goertzel coefficient is 2 cos(2 pi f / rate). At 48000 Hz, f = 1200 gives an angle of
    // 0.15708 and a coefficient of about 1.9754.
    c[b] = 2.0f * cosf(static_cast<float>(f + b) * 6.2831855f / static_cast<float>(rate));
  }
}

// Powers of nb blocks over the n samples of x (each one fed to all eight
// frequencies of a block).
void scan_portable(const float* x, int64_t n, const float (*c)[8], int nb, float (*p)[8]) {
  for (int k = 0; k < nb; k++) {
    float s1[8] = {}, s2[8] = {};
    for (int64_t r = 0; r < n; r++) {
      const float v = x[r];
      for (int b = 0; b < 8; b++) {
        // s1 holds the newest output and s2 the one before it, so s2 must take the old s1 before
        // s1 is overwritten.
        float s = std::fma(c[k][b], s1[b], v) - s2[b];
        s2[b] = s1[b];
        s1[b] = s;
      }
    }
    for (int b = 0; b < 8; b++) {
      // The power is s1*s1 + s2*s2 - c*s1*s2, which needs no sine and no complex output. With n =
      // 0 both states are zero and so is the power.
      float t = (s1[b] * c[k][b]) * s2[b];
      p[k][b] = std::fma(s2[b], s2[b], std::fma(s1[b], s1[b], -t));
    }
  }
}

#if TW_HAVE_X86_SIMD
// NB blocks side by side: independent recurrences over the same samples
// hide the latency of the fused multiply-add.
template <int NB>
TW_TARGET_AVX2 void scan_avx2(const float* x, int64_t n, const float (*c)[8], float (*p)[8]) {
  __m256 cv[NB], s1[NB], s2[NB];
#pragma GCC unroll 8
  for (int k = 0; k < NB; k++) {
    cv[k] = _mm256_loadu_ps(c[k]);
    s1[k] = s2[k] = _mm256_setzero_ps();
  }
  // Two steps per turn with the state pairs updated in place (no moves).
  int64_t r = 0;
  // The first step writes its output over the older state, s2, and the second does the same to s1,
  // so after each turn s1 is again the newest. The fused steps match scan_portable in kind and
  // order; changing one of the two alone can make the result depend on the CPU.
  for (; r + 2 <= n; r += 2) {
    __m256 v = _mm256_broadcast_ss(x + r);
#pragma GCC unroll 8
    for (int k = 0; k < NB; k++) s2[k] = _mm256_sub_ps(_mm256_fmadd_ps(cv[k], s1[k], v), s2[k]);
    v = _mm256_broadcast_ss(x + r + 1);
#pragma GCC unroll 8
    for (int k = 0; k < NB; k++) s1[k] = _mm256_sub_ps(_mm256_fmadd_ps(cv[k], s2[k], v), s1[k]);
  }
  // An odd n leaves one sample, for example the fifth of five after two turns. It needs the
  // explicit shift so that s1 ends up as the newest state for the power below.
  if (r < n) {
    __m256 v = _mm256_broadcast_ss(x + r);
#pragma GCC unroll 8
    for (int k = 0; k < NB; k++) {
      __m256 s = _mm256_sub_ps(_mm256_fmadd_ps(cv[k], s1[k], v), s2[k]);
      s2[k] = s1[k];
      s1[k] = s;
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < NB; k++) {
    __m256 t = _mm256_mul_ps(_mm256_mul_ps(s1[k], cv[k]), s2[k]);
    _mm256_storeu_ps(p[k], _mm256_fmadd_ps(s2[k], s2[k], _mm256_fmsub_ps(s1[k], s1[k], t)));
  }
}

// The unrolled scan needs its block count at compile time, hence the switch. nb must be 1 to 8:
// anything else lands in the default case, which reads and writes eight rows.
TW_TARGET_AVX2 void scan_avx2_n(const float* x, int64_t n, const float (*c)[8], int nb,
                                float (*p)[8]) {
  switch (nb) {
    case 1: scan_avx2<1>(x, n, c, p); break;
    case 2: scan_avx2<2>(x, n, c, p); break;
    case 3: scan_avx2<3>(x, n, c, p); break;
    case 4: scan_avx2<4>(x, n, c, p); break;
    case 5: scan_avx2<5>(x, n, c, p); break;
    case 6: scan_avx2<6>(x, n, c, p); break;
    case 7: scan_avx2<7>(x, n, c, p); break;
    default: scan_avx2<8>(x, n, c, p); break;
  }
}
#endif

// Powers of nb consecutive blocks starting at f Hz, by whichever path runs.
void group_powers(const float* x, int64_t n, int rate, int f, int nb, bool fast, float (*p)[8]) {
  // Room for kMaxBlocks rows, so callers must split longer scans into groups of at most eight
  // blocks.
  float c[kMaxBlocks][8];
  for (int k = 0; k < nb; k++) block_coefs(f + k * 8, rate, c[k]);
#if TW_HAVE_X86_SIMD
  if (fast) {
    scan_avx2_n(x, n, c, nb, p);
    return;
  }
#else
  (void)fast;
#endif
  scan_portable(x, n, c, nb, p);
}

// The strongest whole frequency in [lo, hi] over the central stretch of a
// span (len >= 0), as a speed against the nominal tone. Pure computation:
// it runs on any thread.
float scan_speed(int rate, const float* first_sample, int64_t len, float lo_freq, float hi_freq,
                 float nominal_freq) {
  // A long span is measured on its central stretch only.
  const int64_t n = len < kMaxScanLen ? len : kMaxScanLen;
  // With len = 12000 the offset is 1000, and samples 1000 to 10999 are measured.
  const int64_t off = len > kMaxScanLen ? (len - kMaxScanLen) / 2 : 0;
  const float* x = first_sample + off;
  const bool fast = tw_simd_fast();
  const int per_pass = fast ? g_blocks_per_pass : kMaxBlocks;
  float best = 0.0f;
  int best_f = 0;
  int f = static_cast<int>(roundf(lo_freq));
  // Blocks are taken whole as long as their first frequency is within the band, so the scan may
  // run up to 7 Hz past hi_freq. A band of 900 to 1500 Hz takes 76 blocks, the last covering 1500
  // to 1507; at seven per pass that is ten full passes and one of six.
  while (static_cast<float>(f) <= hi_freq) {
    float p[kMaxBlocks][8];
    int nb = 0;
    while (nb < per_pass && static_cast<float>(f + nb * 8) <= hi_freq) nb++;
    group_powers(x, n, rate, f, nb, fast, p);
    // Ascending frequency with a strict test: among equal powers the
    // lowest frequency wins, and a NaN never does.
    for (int k = 0; k < nb; k++) {
      for (int b = 0; b < 8; b++) {
        if (p[k][b] > best) {
          best = p[k][b];
          best_f = f + k * 8 + b;
        }
      }
    }
    f += nb * 8;
  }
  // A peak at 1230 Hz against a nominal 1200 gives 1.025. If no power is above zero, as with an
  // empty or all-zero stretch, best_f is still 0 and so is the speed, which populate rejects as
  // out of range.
  return static_cast<float>(best_f) / nominal_freq;
}

// Spans measured side by side before the results are used in order.
constexpr int kSpanBatch = 256;

// One inspection sample per sample of the span, all showing its speed.
int append_speed_samples(tw_inspect_t* slot, int64_t len, float speed) {
  int16_t buf[4096];
  // Nominal speed maps to 0. The accepted limits 0.85 and 1.15 map to about -0.3 and 0.3, well
  // inside the range of a sample.
  const int16_t v = tw_float_to_s16((speed - 1.0f) * 2.0f);
  for (int16_t& b : buf) b = v;
  // The buffer holds one constant, so it is filled once and appended repeatedly: 10000 samples go
  // out as 4096, 4096 and 1808.
  for (int64_t done = 0; done < len;) {
    int64_t n = len - done < 4096 ? len - done : 4096;
    int e = tw_inspect_append_s16(slot, buf, n);
    if (e != TW_OK) return e;
    done += n;
  }
  return TW_OK;
}

}  // namespace

void tw_speed_set_blocks_per_pass(int blocks) {
  // A value out of range selects the default instead of the nearest limit: both 0 and 9 give 7.
  g_blocks_per_pass = (blocks >= 1 && blocks <= kMaxBlocks) ? blocks : kDefaultBlocks;
}
int tw_speed_blocks_per_pass() { return g_blocks_per_pass; }

int tw_speed_block_powers(int rate, const float* samples, int64_t n, int f_lo, int nblocks,
                          float* powers) {
  const bool fast = tw_simd_fast();
  const int per_pass = fast ? g_blocks_per_pass : kMaxBlocks;
  // Ten blocks at seven per pass run as groups of seven and three. The caller's array must hold
  // nblocks * 8 floats, laid out in ascending frequency.
  for (int k = 0; k < nblocks; k += per_pass) {
    int nb = nblocks - k < per_pass ? nblocks - k : per_pass;
    group_powers(samples, n, rate, f_lo + k * 8, nb, fast,
                 reinterpret_cast<float(*)[8]>(powers + k * 8));
  }
  return TW_OK;
}

int tw_span_measure_speed_vector(int rate, const float* first_sample, int64_t len, float lo_freq,
                                 float hi_freq, float nominal_freq, float* speed_out) {
  // On this error *speed_out is left untouched. A length of zero is accepted and gives a speed of
  // 0.
  if (len < 0) {
    tw_printf("\nB: %s: len is negative (%lld)\n", "tw_span_measure_speed_vector",
              static_cast<long long>(len));
    return TW_E_BUG;
  }
  *speed_out = scan_speed(rate, first_sample, len, lo_freq, hi_freq, nominal_freq);
  return TW_OK;
}

namespace {

// The stretch of a span that its speed is measured on, copied out of an
// eight-lane buffer (whose lanes are consecutive stretches of the
// recording) into `into`; returns its length.
int64_t gather_central(const tw_vec_buf_t* vec, int64_t start, int64_t len, float* into) {
  // The same cut as in scan_speed. The result is at most kMaxScanLen long, so scan_speed then uses
  // it whole, and `into` must have room for that many floats.
  const int64_t n = len < kMaxScanLen ? len : kMaxScanLen;
  const int64_t off = len > kMaxScanLen ? (len - kMaxScanLen) / 2 : 0;
  for (int64_t j = 0; j < n; j++) {
    const int64_t k = start + off + j;
    // The quotient picks the lane and the remainder the row of eight. With lane_len = 1000, sample
    // 2345 is in lane 2 at row offset + 345.
    into[j] = vec->data[(vec->offset + k % vec->lane_len) * 8 + k / vec->lane_len];
  }
  return n;
}

// The samples come from `vec` when it is given and from `samples` otherwise; each public entry
// point passes null for the other one.
int populate(tw_span_t* spans, int count, int rate, const float* samples, const tw_vec_buf_t* vec,
             float* lowest_out, float* highest_out, bool progress, bool verbose,
             tw_inspect_block_t* insp) {
  static const char* const fn = "tw_spans_populate_tape_speeds";
  // Search bands: 0.75 to 1.25 times each nominal tone, in whole hertz.
  const float lo0 = static_cast<float>(round(kNominal0 * 0.75f));
  // The bands reach beyond the accepted speeds of 0.85 to 1.15, so a peak lying somewhat outside
  // those limits is seen as such and rejected.
  const float hi0 = static_cast<float>(round(kNominal0 * 1.25f));
  const float lo1 = static_cast<float>(round(kNominal1 * 0.75f));
  const float hi1 = static_cast<float>(round(kNominal1 * 1.25f));

  // Starting values that the first span that is not silent replaces. They are also what the caller
  // gets on an error return, or when there is no such span.
  float lowest = 10000.0f, highest = 0.0f;
  int lowest_ix = 0, highest_ix = 0;
  *lowest_out = lowest;
  *highest_out = highest;
  tw_inspect_t* slot = nullptr;
  if (insp != nullptr && insp->inspect_enabled) {
    slot = &insp->inspect_files[TW_INSPECT_SPAN_TAPESPEEDS];
    int e = tw_inspect_file_init(slot);
    if (e != TW_OK) return e;
  }

  tw_printf("    Tape speed: ");
  tw_flush();
  if (progress) tw_printf("%s", kBlanks16);

  float previous = 1.0f;
  float m1200[kSpanBatch], m2400[kSpanBatch];
  for (int i = 0; i < count; i++) {
    if (i % kSpanBatch == 0) {
      const int batch = count - i < kSpanBatch ? count - i : kSpanBatch;
      // Each call writes just its own slots of m1200 and m2400, so the calls need no lock. A
      // negative length is skipped here and reported by the ordered walk below, after the spans
      // before it have been handled.
      tw_parallel_for(batch, [&](int64_t b) {
        const tw_span_t* s = &spans[i + b];
        m1200[b] = m2400[b] = 0.0f;
        if (s->len < 0 || s->type == TW_SPAN_SILENT) return;
        const float* first = samples ? samples + s->start : nullptr;
        int64_t len = s->len;
        // 40000 bytes on the stack of whichever thread runs this, so raising kMaxScanLen raises
        // the stack each worker needs.
        float stretch[kMaxScanLen];
        if (vec) {
          len = gather_central(vec, s->start, s->len, stretch);
          first = stretch;
        }
        // Other span types keep m1200 at 0, a distance of 1 from nominal, so the choice below
        // falls to the 2400 result whenever that scan found a peak.
        if (s->type == TW_SPAN_DATA) m1200[b] = scan_speed(rate, first, len, lo0, hi0, kNominal0);
        m2400[b] = scan_speed(rate, first, len, lo1, hi1, kNominal1);
      });
    }
    tw_span_t* s = &spans[i];
    if (s->len < 0) {
      tw_printf("\nB: %s: span %u len is negative (%lld)\n", fn, static_cast<unsigned>(i),
                static_cast<long long>(s->len));
      return TW_E_BUG;
    }
    float speed = 1.0f;
    const char* label = "";
    const bool silent = s->type == TW_SPAN_SILENT;
    if (!silent) {
      const float s1200 = m1200[i % kSpanBatch], s2400 = m2400[i % kSpanBatch];
      // The measurement nearer to nominal wins, and a tie goes to the first tone. With 1.04 and
      // 0.98 the distances are 0.04 and 0.02, so 0.98 is taken.
      if (std::fabs(1.0f - s1200) > std::fabs(1.0f - s2400)) {
        speed = s2400;
        label = "(2400)";
      } else {
        speed = s1200;
        label = "(1200)";
      }
      if (speed < kSpeedMin || speed > kSpeedMax) {
        if (verbose) {
          tw_printf("\n    [%lld] W: bad tape speed %.3f on span %d; using %.3f\n",
                    static_cast<long long>(s->start), static_cast<double>(speed), i,
                    static_cast<double>(previous));
          // The warning broke the progress line, so the heading and the blank field are printed
          // again; otherwise the next 16 backspaces would have no field to step back over.
          tw_printf("    Tape speed: ");
          tw_flush();
          if (progress) tw_printf("%s", kBlanks16);
        }
        // With 0.98 accepted last, a measured 1.20 becomes 0.98. Before any span is accepted the
        // fallback is 1.0.
        speed = previous;
      } else {
        previous = speed;
      }
    }
    s->speed = speed;
    // Silent spans get speed 1.0 but stay out of the extremes, while a fallback speed does count.
    // The strict tests name the first span that reached each extreme.
    if (!silent) {
      if (speed > highest) {
        highest = speed;
        highest_ix = i;
      }
      if (lowest > speed) {
        lowest = speed;
        lowest_ix = i;
      }
    }
    if (slot != nullptr) {
      int e = append_speed_samples(slot, s->len, speed);
      if (e != TW_OK) return e;
    }
    if (progress) {
      long long pct = static_cast<long long>(
          floorf(static_cast<float>(i) * 100.0f / static_cast<float>(count)));
      tw_printf("%s", kBackspaces16);
      if (silent) {
        tw_printf("%2lld%%             ", pct);
      } else {
        // Two digits, the percent sign, a space, five characters of speed, a space and the six of
        // the label make 16.
        tw_printf("%2lld%% %.3f %s", pct, static_cast<double>(speed), label);
      }
      tw_flush();
    }
  }
  if (progress) {
    tw_printf("%s", kBackspaces16);
    tw_flush();
  }
  tw_printf("min %.3f (span #%d/%d), max %.3f (span #%d/%d); done.\n", static_cast<double>(lowest),
            lowest_ix, count, static_cast<double>(highest), highest_ix, count);
  tw_flush();
  *lowest_out = lowest;
  *highest_out = highest;
  return TW_OK;
}

}  // namespace

int tw_spans_populate_tape_speeds(tw_span_t* spans, int count, int rate, const float* samples,
                                  float* lowest_out, float* highest_out, bool progress,
                                  bool verbose, tw_inspect_block_t* insp) {
  return populate(spans, count, rate, samples, nullptr, lowest_out, highest_out, progress, verbose,
                  insp);
}

int tw_spans_populate_tape_speeds_vec(tw_span_t* spans, int count, int rate,
                                      const tw_vec_buf_t* vec, float* lowest_out,
                                      float* highest_out, bool progress, bool verbose,
                                      tw_inspect_block_t* insp) {
  return populate(spans, count, rate, nullptr, vec, lowest_out, highest_out, progress, verbose,
                  insp);
}
