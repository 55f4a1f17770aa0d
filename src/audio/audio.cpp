#include "audio/audio.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/vio_mem.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/progress.h"

sf_count_t sfcb_get_filelen(void* user) { return static_cast<tw_vio_mem_t*>(user)->len; }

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

float* tw_audio_alloc_samples(int64_t frames) {
  return tw_alloc_array<float>(static_cast<size_t>((frames + 7) / 8 * 8));
}

void tw_audio_free(tw_audio_t* a) {
  tw_free(a->samples);
  tw_vec_buf_free(&a->vec);
  std::memset(a, 0, sizeof *a);
}

namespace {

SF_VIRTUAL_IO g_vio = {sfcb_get_filelen, sfcb_seek, sfcb_read, sfcb_write, sfcb_tell};

// A float recording's sample this far beyond full scale is no level of
// any real signal but a fault; one such sample would set every level
// measured after it. It becomes a clipped sample at full scale (not a
// number: silence).
constexpr float kWildSample = 16.0f;

int64_t clip_wild_samples(float* x, int64_t n) {
  int64_t wild = 0;
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i];
    if (v >= -kWildSample && v <= kWildSample) continue;  // false for NaN too
    x[i] = std::isnan(v) ? 0.0f : v > 0 ? 1.0f : -1.0f;
    ++wild;
  }
  return wild;
}

// Frames per library call on the normal path. Reading in blocks gives the
// same samples as reading frame by frame; only a short read needs the
// frame-by-frame sequence (see finish_frame_by_frame).
constexpr int64_t kReadBlock = 4096;

void progress_range(bool progress, int64_t from, int64_t to, int64_t total) {
  const int64_t step = total / 100;
  if (!progress || step == 0) return;
  int64_t m = (from + step - 1) / step * step;
  for (; m < to; m += step) tw_print_progress(true, m, total, 1.0f, 0);
}

void report_truncated(const tw_vio_mem_t* m, int64_t i, SNDFILE* sf) {
  tw_printf("\nE: libsndfile's sf_readf_double() was truncated (pos is 0x%llx, i=%lld) [%s]\n",
            static_cast<unsigned long long>(m->pos), static_cast<long long>(i), sf_strerror(sf));
}

// A block read came back short at frame `from`. The memory position and
// the library's error text in the message must be those of a frame-by-frame
// read, so the file is opened afresh and read one frame per call: frames
// before `from` are skipped (already stored and shown), then reading goes
// on frame by frame to the end or to the frame that delivers nothing.
// Returns false after printing the truncation message.
bool finish_frame_by_frame(const uint8_t* data, int64_t len, int channel_ix, int64_t from,
                           float* samples, int64_t frames, bool progress, SNDFILE* block_sf,
                           const tw_vio_mem_t* block_mem) {
  tw_vio_mem_t mem = {data, len, 0, 0};
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE* sf = sf_open_virtual(&g_vio, SFM_READ, &info, &mem);
  if (!sf) {
    report_truncated(block_mem, from, block_sf);
    return false;
  }
  float frame[2] = {0.0f, 0.0f};
  bool ok = true;
  for (int64_t i = 0; i < frames; ++i) {
    if (sf_readf_float(sf, frame, 1) < 1) {
      report_truncated(&mem, i, sf);
      ok = false;
      break;
    }
    if (i < from) continue;
    samples[i] = frame[channel_ix];
    tw_print_progress(progress, i, frames, 1.0f, 0);
  }
  sf_close(sf);
  return ok;
}

}  // namespace

int tw_decode_audio(const uint8_t* data, int64_t len, const char* name, int channel_ix,
                    tw_audio_t* out, bool progress) {
  tw_vio_mem_t mem = {data, len, 0, 0};
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE* sf = sf_open_virtual(&g_vio, SFM_READ, &info, &mem);
  if (!sf) {
    tw_printf("B: %s: sf_open_virtual failed [%s]\n", "tw_decode_audio", sf_strerror(nullptr));
    std::memset(out, 0, sizeof *out);
    return TW_E_SF_OPEN;
  }

  // Only the backslash separates folders in the displayed name.
  const char* shown = std::strrchr(name, '\\');
  shown = shown ? shown + 1 : name;

  auto fail = [&](int code) {
    sf_close(sf);
    std::memset(out, 0, sizeof *out);
    return code;
  };

  if (tw_test_rate_legal(info.samplerate) != TW_OK) {
    tw_printf("E: File has illegal sample rate (%d). Aborting.\n", info.samplerate);
    return fail(TW_E_RATE);
  }
  out->pcm.rate = info.samplerate;
  if (info.channels > 2) {
    tw_printf("E: File has number of channels > 2 (%d). Aborting.\n", info.channels);
    return fail(TW_E_CHANNELS);
  }
  if (info.channels < 1) {
    tw_printf("E: File has number of channels < 1 (%d). Aborting.\n", info.channels);
    return fail(TW_E_CHANNELS);
  }
  if (channel_ix == 1 && info.channels == 1) {
    tw_printf("E: Right channel selected on mono input file. Aborting.\n");
    return fail(TW_E_CHANNEL_SEL);
  }

  tw_printf("Decoding \"%s\":\n  %s, %lld slices: ", shown, info.channels == 2 ? "stereo" : "mono",
            static_cast<long long>(info.frames));
  tw_flush();
  out->pcm.channels = info.channels;

  if (info.frames > TW_FRAMES_MAX) {
    tw_printf("E: libsndfile produced too many frames. Aborting.\n");
    return fail(TW_E_TOO_MANY_FRAMES);
  }
  if (info.frames < 1) {
    tw_printf("E: libsndfile produced no frames. Aborting.\n");
    return fail(TW_E_NO_FRAMES);
  }
  const int64_t frames = info.frames;
  float* samples = tw_audio_alloc_samples(frames);
  if (!samples) {
    tw_printf("E: Out of memory reading audio file.\n");
    return fail(TW_E_OOM);
  }
  out->samples = samples;
  out->frames = frames;

  if (progress) tw_printf("   ");
  const int ch = info.channels;
  bool truncated = false;
  float scratch[kReadBlock * 2];
  int64_t i = 0;
  while (i < frames) {
    int64_t want = frames - i < kReadBlock ? frames - i : kReadBlock;
    sf_count_t got;
    if (ch == 1) {
      got = sf_readf_float(sf, samples + i, want);  // mono: straight into place
      if (got < 0) got = 0;
    } else {
      got = sf_readf_float(sf, scratch, want);
      if (got < 0) got = 0;
      for (int64_t j = 0; j < got; ++j) samples[i + j] = scratch[j * ch + channel_ix];
    }
    progress_range(progress, i, i + got, frames);
    i += got;
    if (got < want) {
      truncated =
          !finish_frame_by_frame(data, len, channel_ix, i, samples, frames, progress, sf, &mem);
      break;
    }
  }
  if (progress) tw_printf("\b\b\b");
  tw_flush();
  if (truncated) {
    sf_close(sf);
    tw_free(samples);
    std::memset(out, 0, sizeof *out);
    return TW_E_SF_READ;
  }
  tw_printf("done.\n");
  sf_close(sf);
  const int64_t wild = clip_wild_samples(samples, frames);
  if (wild > 0)
    tw_printf(
        "  W: %lld samples out of range (infinite, not a number, or beyond %g times full "
        "scale): taken as clipped.\n",
        static_cast<long long>(wild), static_cast<double>(kWildSample));

  int rc = tw_vec_buf_init(&out->vec, samples, frames, 1000, 1000, progress, "  ");
  if (rc != TW_OK) {
    tw_free(samples);
    tw_vec_buf_free(&out->vec);
    std::memset(out, 0, sizeof *out);
    return rc;
  }
  return TW_OK;
}
