#include <algorithm>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/s16.h"
#include "inspect/writers.h"
#include "sync/pll_carrier.h"
#include "sync/pll_kernels.h"

namespace {

const char kPhaseLetters[4] = {'a', 'b', 'c', 'd'};

// Rows per batch: the kernels run on whole batches, the percentage display
// still shows every entry.
constexpr int64_t kRowBatch = 4096;

// Row-wise kernels: batches of rows on the run's threads, the progress of
// each batch shown in order.
template <class Kernel>
void rows_with_progress(int64_t rows, bool progress, Kernel&& kernel) {
  tw_progress_cursor pc(progress, rows);
  tw_parallel_for((rows + kRowBatch - 1) / kRowBatch,
                  [&](int64_t b) { kernel(b * kRowBatch, std::min(rows, (b + 1) * kRowBatch)); },
                  [&](int64_t b) { pc.upto(std::min(rows, (b + 1) * kRowBatch)); });
}

void end_progress_line(bool progress) {
  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
}

// A buffer with the geometry of `like` and a new data block of its own.
bool alloc_like(const tw_vec_buf_t* like, tw_vec_buf_t* out) {
  *out = *like;
  out->data = tw_alloc_array<float>((size_t)like->rows * 8);
  if (out->data == nullptr) {
    std::memset(out, 0, sizeof *out);
    tw_printf("E: Out of memory allocating vector data.\n");
    return false;
  }
  return true;
}

enum class inspect_fail { none, oom, slot };

// Writes the recording's part of a buffer, scaled, to an inspection slot.
inspect_fail write_inspect(const tw_vec_buf_t* vb, float scale, tw_inspect_t* slot, int* code) {
  const int64_t n = vb->lane_len * 8;
  tw_block<int16_t> vals(tw_alloc_array<int16_t>((size_t)n));
  if (!vals) {
    tw_printf("E: Out of memory allocating vector unswizzle buffer.\n");
    *code = TW_E_OOM;
    return inspect_fail::oom;
  }
  for (int64_t l = 0; l < 8; ++l)
    for (int64_t e = 0; e < vb->lane_len; ++e)
      vals.get()[l * vb->lane_len + e] =
          tw_float_to_s16(vb->data[(vb->offset + e) * 8 + l] * scale);
  int r = tw_inspect_file_init(slot);
  if (r == 0) r = tw_inspect_append_s16(slot, vals.get(), vb->count);
  *code = r;
  return r == 0 ? inspect_fail::none : inspect_fail::slot;
}

uint32_t rate_index_or_warn(int rate) {
  uint32_t ix = tw_rate_index(rate);
  if (ix == 0) tw_printf("W: tw_test_rate_legal: bad sample rate (%d)\n", rate);
  return ix;
}

}  // namespace

int8_t tw_pll_pre_carrier_shift(int rate, int phase_ix) {
  static const int8_t table[3][4] = {
      {-7, 8, 6, -5},  // 22050
      {4, 0, -5, -9},  // 44100
      {5, -1, -5, 9},  // 48000
  };
  if (phase_ix < 0 || phase_ix > 3) return 0;
  switch (rate) {
    case 22050: return table[0][phase_ix];
    case 44100: return table[1][phase_ix];
    case 48000: return table[2][phase_ix];
    default: return 0;
  }
}

int tw_pll_freq_double(const tw_vec_buf_t* in, tw_inspect_block_t* insp, bool progress) {
  // Mixing squares the samples as it reads them, so the doubled signal is
  // only made here for its inspection file.
  const bool inspect = insp != nullptr && insp->inspect_enabled;
  tw_vec_buf_t doubled{};
  if (inspect && !alloc_like(in, &doubled)) return TW_E_OOM;
  tw_printf("    Frequency doubling: ");
  if (progress) tw_printf("   ");
  rows_with_progress(in->rows, progress, [&](int64_t r0, int64_t r1) {
    if (inspect) tw_pll_double_rows(in->data + r0 * 8, doubled.data + r0 * 8, r1 - r0);
  });
  end_progress_line(progress);
  if (!inspect) return TW_OK;

  int code = 0;
  inspect_fail f =
      write_inspect(&doubled, 0.8f, &insp->inspect_files[TW_INSPECT_PLL_CARRIER_DOUBLED], &code);
  tw_vec_buf_free(&doubled);
  if (f == inspect_fail::slot) tw_printf("W: Error writing PLL freq-doubled inspection file.\n");
  return code;
}

int tw_pll_make_carriers(tw_vec_buf_t* in, const uint8_t wanted[4], int rate, int8_t* carriers[4],
                         bool progress, tw_inspect_block_t* insp) {
  const uint32_t rate_ix = rate_index_or_warn(rate);
  int last = -1;
  for (int p = 0; p < 4; ++p)
    if (wanted[p]) last = p;
  tw_fir_t fir;  // fresh state for every phase
  int r = 0;
  for (int p = 0; p < 4 && r == 0; ++p) {
    if (!wanted[p]) continue;
    r = tw_fir_vec_init(&fir, TW_FIR_CARRIER, rate_ix);
    if (r != 0) break;
    r = tw_pll_make_carrier(in, tw_pll_pre_carrier_shift(rate, p), p, &carriers[p], &fir, progress,
                            insp, p == last);
  }
  if (r != 0) {
    for (int p = 0; p < 4; ++p) {
      tw_free(carriers[p]);
      carriers[p] = nullptr;
    }
  }
  return r;
}

void tw_pll_mix(const tw_vec_buf_t* in, int8_t shift, float* out, bool progress) {
  // Row i mixes with the square of row i + shift when 0 < i + shift < rows;
  // the other rows are 0.
  const int64_t lo = std::max<int64_t>(0, 1 - (int64_t)shift);
  const int64_t hi = std::min<int64_t>(in->rows, in->rows - (int64_t)shift);
  rows_with_progress(in->rows, progress, [&](int64_t r0, int64_t r1) {
    const int64_t a = std::min(r1, std::max(r0, lo));
    const int64_t b = std::max(a, std::min(r1, hi));
    std::memset(out + r0 * 8, 0, (size_t)(a - r0) * 8 * sizeof(float));
    if (b > a)
      tw_pll_mix_doubled_rows(in->data + a * 8, in->data + (a + shift) * 8, out + a * 8, b - a);
    std::memset(out + b * 8, 0, (size_t)(r1 - b) * 8 * sizeof(float));
  });
}

int tw_pll_make_carrier(tw_vec_buf_t* in, int8_t shift, int phase_ix, int8_t** carrier,
                        tw_fir_t* fir, bool progress, tw_inspect_block_t* insp, bool last) {
  tw_printf("    Phase %u (%c):\n", (unsigned)(phase_ix * 90), kPhaseLetters[phase_ix & 3]);
  tw_flush();
  tw_printf("      Mixing pre-carrier (shift %d samples): ", (int)shift);
  tw_flush();
  if (progress) tw_printf("   ");

  tw_vec_buf_t mixed;
  if (!alloc_like(in, &mixed)) return TW_E_OOM;
  tw_pll_mix(in, shift, mixed.data, progress);
  end_progress_line(progress);
  // Nothing reads the recording after the last mixing: its block goes
  // before the carrier's is taken.
  if (last) tw_vec_buf_free(in);

  const bool inspect = insp != nullptr && insp->inspect_enabled;
  int code = 0;
  if (inspect) {
    inspect_fail f = write_inspect(
        &mixed, 0.5f, &insp->inspect_files[TW_INSPECT_PLL_CARRIER_MIXED_0 + phase_ix], &code);
    if (f != inspect_fail::none) {
      if (f == inspect_fail::slot)
        tw_printf("W: Error writing PLL mix (doubled + raw) inspection file.\n");
      tw_vec_buf_free(&mixed);
      return code;
    }
  }

  tw_printf("      Extracting carrier: ");
  tw_flush();
  tw_fir_vec_run(&mixed, fir, progress);

  if (inspect) {
    inspect_fail f = write_inspect(
        &mixed, 1.0f, &insp->inspect_files[TW_INSPECT_PLL_CARRIER_FILTERED_0 + phase_ix], &code);
    if (f != inspect_fail::none) {
      tw_vec_buf_free(&mixed);
      return code;
    }
  }

  // Clipped, every sample is +1 or -1: one byte each, read straight from
  // the lanes (the unswizzling is that read).
  int8_t* c = static_cast<int8_t*>(tw_alloc((size_t)mixed.lane_len * 8));
  tw_printf("      Clipping: ");
  tw_flush();
  if (progress) tw_printf("   ");
  const int64_t lane_len = mixed.lane_len;
  const float* d = mixed.data + mixed.offset * 8;
  rows_with_progress(mixed.rows, progress, [&](int64_t r0, int64_t r1) {
    // Only the recording's part of the lanes is read.
    const int64_t e0 = std::min(lane_len, std::max<int64_t>(0, r0 - mixed.offset));
    const int64_t e1 = std::min(lane_len, std::max<int64_t>(0, r1 - mixed.offset));
    if (c != nullptr && e1 > e0) tw_pll_clip_rows_to_lanes(d + e0 * 8, c, lane_len, e0, e1 - e0);
  });
  end_progress_line(progress);
  tw_vec_buf_free(&mixed);
  if (c == nullptr) {
    tw_printf("E: Out of memory allocating vector unswizzle buffer.\n");
    return TW_E_OOM;
  }
  tw_vec_buf_show_unswizzle(lane_len * 8, progress, "      ", "");
  *carrier = c;
  return TW_OK;
}
