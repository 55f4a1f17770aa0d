#include "audio/vec_buf.h"

#include <cmath>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"

void tw_print_progress(bool show, int64_t i, int64_t total, float scale, int64_t offset) {
  int64_t step = total / 100;
  if (step == 0 || !show) return;
  if (i % step == 0) {
    float f = static_cast<float>(i) * 100.0f;
    f = f * scale;
    f = f / static_cast<float>(total);
    int64_t p = static_cast<int64_t>(std::floor(f)) + offset;
    if (p > 99) p = 99;
    tw_printf("\b\b\b%2lld%%", static_cast<long long>(p));
  }
  tw_flush();
}

namespace {

// Places samples [k0, k1) of the recording (all within one lane) at their
// own rows and in the neighbouring lanes' margins.
void swizzle_piece(tw_vec_buf_t* vb, const float* src, int64_t k0, int64_t k1, int64_t pre,
                   int64_t post) {
  const int64_t lane_len = vb->lane_len;
  float* d = vb->data;
  const int64_t l = k0 / lane_len;
  const int64_t e0 = k0 - l * lane_len;
  const int64_t n = k1 - k0;
  for (int64_t j = 0; j < n; ++j) d[(pre + e0 + j) * 8 + l] = src[k0 + j];
  if (l < 7) {
    // The last pre samples of this lane are the front margin of the next.
    int64_t from = lane_len - pre;
    if (from < e0) from = e0;
    for (int64_t e = from; e < e0 + n; ++e) d[(pre + e - lane_len) * 8 + l + 1] = src[k0 + e - e0];
  }
  if (l > 0) {
    // The first post samples of this lane are the back margin of the previous.
    int64_t to = post < e0 + n ? post : e0 + n;
    for (int64_t e = e0; e < to; ++e) d[(pre + e + lane_len) * 8 + l - 1] = src[k0 + e - e0];
  }
}

}  // namespace

int tw_vec_buf_init(tw_vec_buf_t* vb, const float* src, int64_t count, int64_t pre,
                    int64_t post, bool progress, const char* prefix) {
  std::memset(vb, 0, sizeof *vb);
  vb->type = 1;
  vb->count = count;
  vb->lane_len = (((count - 1) | 7) + 1) / 8;
  vb->rows = pre + vb->lane_len + post;

  if (vb->rows > TW_VEC_ROWS_MAX) {
    tw_printf("E: %s: vector data alloc too large\n", "tw_vec_buf_init");
    std::memset(vb, 0, sizeof *vb);
    return TW_E_TOO_MANY_FRAMES;
  }
  vb->data = static_cast<float*>(tw_calloc(static_cast<size_t>(vb->rows) * 32));
  if (!vb->data) {
    tw_printf("E: Out of memory allocating vector data.\n");
    std::memset(vb, 0, sizeof *vb);
    return TW_E_OOM;
  }
  vb->offset = pre;
  if (!src) return TW_OK;

  tw_printf("%sSwizzling: ", prefix);
  tw_flush();
  if (progress) tw_printf("   ");

  // Work in pieces that stay inside one lane and end where the progress
  // display next changes; between those points the per-sample flush has
  // nothing to send.
  const int64_t step = count / 100;
  const bool show = progress && step != 0;
  int64_t k = 0;
  while (k < count) {
    if (show && k % step == 0) tw_print_progress(true, k, count, 1.0f, 0);
    int64_t end = count;
    if (show) end = (k / step + 1) * step;
    int64_t lane_end = (k / vb->lane_len + 1) * vb->lane_len;
    if (end > lane_end) end = lane_end;
    if (end > count) end = count;
    swizzle_piece(vb, src, k, end, pre, post);
    k = end;
  }

  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
  return TW_OK;
}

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

  const int64_t step = total / 100;
  const bool show = progress && step != 0;
  const float* d = vb->data + vb->offset * 8;
  int64_t i = 0;
  while (i < total) {
    if (show && i % step == 0) tw_print_progress(true, i, total, 1.0f, 0);
    int64_t end = total;
    if (show) end = (i / step + 1) * step;
    int64_t lane_end = (i / lane_len + 1) * lane_len;
    if (end > lane_end) end = lane_end;
    if (end > total) end = total;
    const int64_t l = i / lane_len;
    for (int64_t j = i; j < end; ++j) f[j] = d[(j - l * lane_len) * 8 + l];
    i = end;
  }

  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
  *out = f;
  return TW_OK;
}

void tw_vec_buf_free(tw_vec_buf_t* vb) {
  if (vb->type == 1) tw_free(vb->data);
  std::memset(vb, 0, sizeof *vb);
}
