// Small recordings made with libsndfile for the audio tests.
#pragma once
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "common/console.h"
#include "run/read_channel.h"

namespace twtest {

// Writes frames x channels samples given by value(frame, channel) in the
// given libsndfile format and returns the file's bytes.
inline std::vector<uint8_t> make_audio(int format, int rate, int channels, int64_t frames,
                                       const std::function<float(int64_t, int)>& value) {
  char path[] = "/tmp/tw_audio_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* sf = sf_open(path, SFM_WRITE, &info);
  std::vector<uint8_t> bytes;
  if (sf) {
    std::vector<float> buf(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) buf[static_cast<size_t>(i * channels + c)] = value(i, c);
    sf_writef_float(sf, buf.data(), frames);
    sf_close(sf);
    if (FILE* f = std::fopen(path, "rb")) {
      uint8_t tmp[65536];
      size_t n;
      while ((n = std::fread(tmp, 1, sizeof tmp, f)) > 0) bytes.insert(bytes.end(), tmp, tmp + n);
      std::fclose(f);
    }
  }
  std::remove(path);
  return bytes;
}

// A 16-bit value that survives every PCM format and float exactly.
inline float ramp(int64_t i, int c) {
  return static_cast<float>(((i * 37 + c * 1000) % 20001) - 10000) / 32768.0f;
}

struct decode_result {
  int rc;
  std::string out;
};

inline decode_result decode(const std::vector<uint8_t>& bytes, tw_audio_t* a, int channel = 0,
                            bool progress = false, const char* name = "tape.wav") {
  tw_console_capture_begin();
  int rc =
      tw_decode_audio(bytes.data(), static_cast<int64_t>(bytes.size()), name, channel, a, progress);
  return {rc, tw_console_capture_end()};
}

}  // namespace twtest
