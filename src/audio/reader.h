// Reading a recording through libsndfile: a file (by descriptor) or bytes
// in memory in; its rate and channels, and its samples as planar floats
// out, read whole or a stretch of frames at a time, so that a long
// recording need never be held whole. Prints nothing.
#pragma once
#include <sndfile.h>

#include <cstdint>
#include <vector>

#include "audio/audio.h"

struct tw_reader_t {
  SNDFILE* sf = nullptr;
  tw_vio_mem_t mem{};
  int32_t rate = 0;
  int32_t channels = 0;
  int64_t frames = 0;
  // Whether a seek lands on exactly the frame a sequential read reaches
  // (PCM, float and FLAC do; lossy codecs may not): otherwise the
  // samples are decoded once, whole, into `held` and read from there.
  bool exact_seek = false;
  std::vector<float> held;  // interleaved, when !exact_seek and read
  bool held_read = false;
  int64_t pos = -1;  // the frame a read without seeking starts at
  std::vector<float> scratch;
  tw_reader_t() = default;
  tw_reader_t(const tw_reader_t&) = delete;
  tw_reader_t& operator=(const tw_reader_t&) = delete;
  ~tw_reader_t();
};

// Opens the recording libsndfile finds on `fd`, which the reader then owns
// (closed even when the open fails). TW_OK or TW_E_SF_OPEN.
int tw_reader_open_fd(int fd, tw_reader_t* r);
// Opens the recording held in `data` (which must outlive the reader).
int tw_reader_open_mem(const uint8_t* data, int64_t len, tw_reader_t* r);

// Reads frames [first, first + count) into out[c][0..], for each channel c
// whose out[c] is not null (out has r->channels entries); *got says how
// many frames there were (fewer at the end). TW_OK, TW_E_OOM or
// TW_E_SF_READ (a seek that failed).
int tw_reader_read(tw_reader_t* r, int64_t first, int64_t count, float* const* out, int64_t* got);

// Reads on from where the library stands, as the file delivers its frames
// (no seek, nothing held): up to `count` frames into out[c][0..]; *got
// falls short of `count` only where the library delivered nothing more (a
// truncated file). TW_OK or TW_E_OOM.
int tw_reader_read_on(tw_reader_t* r, int64_t count, float* const* out, int64_t* got);
