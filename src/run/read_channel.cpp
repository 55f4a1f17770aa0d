#include "run/read_channel.h"

#include <cstring>

#include "audio/reader.h"
#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/progress.h"

namespace {

// Frames per read on the normal path. Reading in blocks gives the same
// samples as reading frame by frame; only a short read needs the
// frame-by-frame sequence (see finish_frame_by_frame).
constexpr int64_t kReadBlock = 4096;

void progress_range(bool progress, int64_t from, int64_t to, int64_t total) {
  const int64_t step = total / 100;
  if (!progress || step == 0) return;
  int64_t m = (from + step - 1) / step * step;
  for (; m < to; m += step) tw_print_progress(true, m, total, 1.0f, 0);
}

void report_truncated(const tw_reader_t* r, int64_t i) {
  tw_printf("\nE: libsndfile's sf_readf_double() was truncated (pos is 0x%llx, i=%lld) [%s]\n",
            static_cast<unsigned long long>(r->mem.pos), static_cast<long long>(i),
            sf_strerror(r->sf));
}

// A block read came back short at frame `from`. The memory position and
// the library's error text in the message must be those of a frame-by-frame
// read, so the file is opened afresh and read one frame per call: frames
// before `from` are skipped (already stored and shown), then reading goes
// on frame by frame to the end or to the frame that delivers nothing.
// Returns false after printing the truncation message.
bool finish_frame_by_frame(const uint8_t* data, int64_t len, int channel_ix, int64_t from,
                           float* samples, int64_t frames, bool progress,
                           const tw_reader_t* block) {
  tw_reader_t r;
  if (tw_reader_open_mem(data, len, &r) != TW_OK) {
    report_truncated(block, from);
    return false;
  }
  float frame = 0.0f;
  float* to[2] = {nullptr, nullptr};
  to[channel_ix] = &frame;
  for (int64_t i = 0; i < frames; ++i) {
    int64_t got = 0;
    if (tw_reader_read_on(&r, 1, to, &got) != TW_OK || got < 1) {
      report_truncated(&r, i);
      return false;
    }
    if (i < from) continue;
    samples[i] = frame;
    tw_print_progress(progress, i, frames, 1.0f, 0);
  }
  return true;
}

}  // namespace

int tw_decode_audio(const uint8_t* data, int64_t len, const char* name, int channel_ix,
                    tw_audio_t* out, bool progress) {
  std::memset(out, 0, sizeof *out);
  tw_reader_t r;
  if (tw_reader_open_mem(data, len, &r) != TW_OK) {
    tw_printf("B: %s: sf_open_virtual failed [%s]\n", "tw_decode_audio", sf_strerror(nullptr));
    return TW_E_SF_OPEN;
  }

  // Only the backslash separates folders in the displayed name.
  const char* shown = std::strrchr(name, '\\');
  shown = shown ? shown + 1 : name;

  if (tw_test_rate_legal(r.rate) != TW_OK) {
    tw_printf("E: File has illegal sample rate (%d). Aborting.\n", r.rate);
    return TW_E_RATE;
  }
  if (r.channels > 2) {
    tw_printf("E: File has number of channels > 2 (%d). Aborting.\n", r.channels);
    return TW_E_CHANNELS;
  }
  if (r.channels < 1) {
    tw_printf("E: File has number of channels < 1 (%d). Aborting.\n", r.channels);
    return TW_E_CHANNELS;
  }
  if (channel_ix == 1 && r.channels == 1) {
    tw_printf("E: Right channel selected on mono input file. Aborting.\n");
    return TW_E_CHANNEL_SEL;
  }

  tw_printf("Decoding \"%s\":\n  %s, %lld slices: ", shown, r.channels == 2 ? "stereo" : "mono",
            static_cast<long long>(r.frames));
  tw_flush();

  if (r.frames > TW_FRAMES_MAX) {
    tw_printf("E: libsndfile produced too many frames. Aborting.\n");
    return TW_E_TOO_MANY_FRAMES;
  }
  if (r.frames < 1) {
    tw_printf("E: libsndfile produced no frames. Aborting.\n");
    return TW_E_NO_FRAMES;
  }
  const int64_t frames = r.frames;
  tw_block<float> samples(tw_audio_alloc_samples(frames));
  if (!samples) {
    tw_printf("E: Out of memory reading audio file.\n");
    return TW_E_OOM;
  }

  if (progress) tw_printf("   ");
  bool truncated = false;
  int64_t i = 0;
  while (i < frames) {
    const int64_t want = frames - i < kReadBlock ? frames - i : kReadBlock;
    float* to[2] = {nullptr, nullptr};
    to[channel_ix] = samples.get() + i;
    int64_t got = 0;
    if (tw_reader_read_on(&r, want, to, &got) != TW_OK) {
      if (progress) tw_printf("\b\b\b");
      tw_printf("E: Out of memory reading audio file.\n");
      return TW_E_OOM;
    }
    progress_range(progress, i, i + got, frames);
    i += got;
    if (got < want) {
      truncated = !finish_frame_by_frame(data, len, channel_ix, i, samples.get(), frames,
                                         progress, &r);
      break;
    }
  }
  if (progress) tw_printf("\b\b\b");
  tw_flush();
  if (truncated) return TW_E_SF_READ;
  tw_printf("done.\n");
  const int64_t wild = tw_clip_wild_samples(samples.get(), frames);
  if (wild > 0)
    tw_printf(
        "  W: %lld samples out of range (infinite, not a number, or beyond %g times full "
        "scale): taken as clipped.\n",
        static_cast<long long>(wild), static_cast<double>(TW_WILD_SAMPLE));

  out->pcm.rate = r.rate;
  out->pcm.channels = r.channels;
  int rc = tw_vec_buf_init(&out->vec, samples.get(), frames, 1000, 1000, progress, "  ");
  if (rc != TW_OK) {
    tw_vec_buf_free(&out->vec);
    std::memset(out, 0, sizeof *out);
    return rc;
  }
  out->samples = samples.release();
  out->frames = frames;
  return TW_OK;
}
