/*
 * Lets libsndfile work on a file held in memory, and keeps the rate, allocation and wild-sample
 * rules for audio records. The sfcb_ callbacks get the same tw_vio_mem_t as their user pointer and
 * share its pos: seek sets it, read and write advance it, tell returns it. Reads stop at len,
 * while writes may enlarge the block and raise len. A cap of 0 marks a borrowed block, which a
 * write replaces with a copy of its own before changing any byte.
 */
#include "audio/audio.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/vio_mem.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"

sf_count_t sfcb_get_filelen(void* user) { return static_cast<tw_vio_mem_t*>(user)->len; }

// An offset from the current position uses pos as its base, the case left when whence is neither
// SEEK_SET nor SEEK_END. The target is held within 0 and len: in a file of 100 bytes, a seek to
// 130 ends at 100. As pos never passes len here, a later write cannot leave a gap of unset bytes.
sf_count_t sfcb_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<tw_vio_mem_t*>(user);
  int64_t base = m->pos;
  if (whence == SEEK_SET)
    base = 0;
  else if (whence == SEEK_END)
    base = m->len;
  int64_t p = base + offset;
  if (p < 0) {
    m->pos = 0;
    return 0;
  }
  if (p > m->len) p = m->len;
  m->pos = p;
  return p;
}

sf_count_t sfcb_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<tw_vio_mem_t*>(user);
  // A read across the end is cut short: with len 100 and pos 90, a request for 20 bytes yields 10,
  // and the next one yields 0.
  if (m->pos + count > m->len) count = m->len - m->pos;
  if (count < 0) {
    tw_printf("\nsfcb_read: insane libsndfile somehow requested negative num bytes\n");
    return 0;
  }
  if (count == 0) return 0;  // the block may be empty (and null)
  std::memcpy(ptr, m->data + m->pos, static_cast<size_t>(count));
  m->pos += count;
  return count;
}

sf_count_t sfcb_write(const void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<tw_vio_mem_t*>(user);
  if (count > TW_FRAMES_MAX) {
    tw_printf("\nsfcb_write: insane libsndfile somehow tried to write %lld bytes\n",
              static_cast<long long>(count));
    return 0;
  }
  if (m->pos + count > TW_FRAMES_MAX) {
    tw_printf(
        "\nsfcb_write: tried to write more total audio frames than are allowed (%lld vs. %lld)\n",
        static_cast<long long>(m->len + count), static_cast<long long>(TW_FRAMES_MAX));
    return 0;
  }
  if (m->pos + count > m->cap) {
    // A borrowed block (capacity 0) may already be longer than one step:
    // grow from its length, so that the copy and the write both fit.
    const int64_t held = m->cap > m->len ? m->cap : m->len;
    // The extra million bytes spare a run of small writes a copy each time. Writing 100 bytes at
    // the end of a borrowed block of 500 allocates 500 + 100 + 1000000.
    int64_t cap = held + count + 1000000;
    auto* grown = static_cast<uint8_t*>(tw_alloc(static_cast<size_t>(cap)));
    if (!grown) {
      tw_printf("\nsfcb_write: realloc(%lld) failed\n", static_cast<long long>(cap));
      return 0;
    }
    if (m->data) std::memcpy(grown, m->data, static_cast<size_t>(m->len));
    // A block of capacity 0 is someone else's (the loaded file); only a
    // block grown here is ours to release.
    if (m->cap > 0) tw_free(const_cast<uint8_t*>(m->data));
    m->data = grown;
    m->cap = cap;
  }
  std::memcpy(const_cast<uint8_t*>(m->data) + m->pos, ptr, static_cast<size_t>(count));
  m->pos += count;
  if (m->pos > m->len) m->len = m->pos;
  return count;
}

sf_count_t sfcb_tell(void* user) { return static_cast<tw_vio_mem_t*>(user)->pos; }

int tw_test_rate_legal(int rate) {
  if (rate == 22050 || rate == 44100 || rate == 48000) return TW_OK;
  tw_printf("W: tw_test_rate_legal: bad sample rate (%d)\n", rate);
  return TW_E_RATE;
}

// For 44101 frames, (44101 + 7) / 8 is 5513 in whole numbers, which gives 44104 floats.
float* tw_audio_alloc_samples(int64_t frames) {
  return tw_alloc_array<float>(static_cast<size_t>((frames + 7) / 8 * 8));
}

void tw_audio_free(tw_audio_t* a) {
  tw_free(a->samples);
  tw_vec_buf_free(&a->vec);
  std::memset(a, 0, sizeof *a);
}

int64_t tw_clip_wild_samples(float* x, int64_t n) {
  int64_t wild = 0;
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i];
    if (v >= -TW_WILD_SAMPLE && v <= TW_WILD_SAMPLE) continue;  // false for NaN too
    // Infinities take the sign branch, so 20.0 and +infinity both become 1.0. A value such as 5.0
    // is above full scale but within the limit, and stays as it is.
    x[i] = std::isnan(v) ? 0.0f : v > 0 ? 1.0f : -1.0f;
    ++wild;
  }
  return wild;
}
