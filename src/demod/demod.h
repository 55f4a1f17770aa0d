// The demodulator for worn tapes: a decoded recording in, the tape's bits
// with soft values and its framed bytes out.
//
//   front end   -> one conditioned channel (stereo aligned, hum, clicks, level)
//   tones       -> phase-independent tone magnitudes of a bit window, soft values
//   timing      -> bit windows that follow the tape speed, one soft bit each
//   framing     -> carrier, gaps, junk and 8N1 bytes as a tape stream
#pragma once
#include <cstdint>
#include <vector>

#include "common/tones.h"
#include "tape/stream.h"

// Nominal tones of the recording: a 0-bit is one cycle of F0, a 1-bit two
// cycles of F1; a tape speed factor scales both.
inline constexpr double TW_DEMOD_F0 = TW_TONE0_HZ_D;
inline constexpr double TW_DEMOD_F1 = TW_TONE1_HZ_D;
// A tape image played out at 4800 Hz (two samples per 2400 Hz cycle) is
// the lowest rate that still carries both tones.
inline constexpr int TW_DEMOD_RATE_MIN = 4800;
// Far above any recording; bounds the work an absurd header can ask for.
inline constexpr int TW_DEMOD_RATE_MAX = 768000;
// Frames read at most (five hours at 192 kHz).
inline constexpr int64_t TW_DEMOD_FRAMES_MAX = 3456000000;

// The surest a soft value gets (a clean tape's bits all reach it).
inline constexpr float TW_DEMOD_LLR_MAX = 40.0f;

enum tw_demod_span_kind : uint8_t { TW_DEMOD_LEADER, TW_DEMOD_DATA, TW_DEMOD_SILENCE };

struct tw_demod_span_t {
  double start = 0.0, end = 0.0;  // samples
  uint8_t kind = TW_DEMOD_SILENCE;
};

struct tw_demod_bit_t {
  double start = 0.0;  // sample position of the bit window
  double len = 0.0;    // its length in samples (the local tape speed)
  float llr = 0.0f;    // > 0 means 1; |llr| the confidence
};

struct tw_demod_result_t {
  std::vector<tw_demod_span_t> spans;
  std::vector<tw_demod_bit_t> bits;  // every bit where the tape carries signal
  tw_tape_stream_t stream;
  std::vector<float> byte_confidence;  // per event: its byte's weakest bit (incl. start
                                       // and stop); 0 for other events
  int channel = 0;                     // 0 left (or mono), 1 right, 2 both aligned and summed
  int64_t channel_lag = 0;             // both: the right channel runs this many samples late
  int64_t clicks = 0;                  // samples blanked as clicks
  int64_t relocks = 0;                 // bit timing locked on a leader-to-start-bit edge
};

// samples: `frames` interleaved frames of `channels` (1 or 2) at `rate` Hz.
// TW_OK, TW_E_RATE (rate outside TW_DEMOD_RATE_MIN..MAX), TW_E_CHANNELS,
// TW_E_NO_FRAMES.
int tw_demod_run(const float* samples, int64_t frames, int channels, int rate,
                 tw_demod_result_t* out);
