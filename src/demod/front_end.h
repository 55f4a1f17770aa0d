// Front end: one conditioned channel on the recording's own sample axis.
// Hum and DC out, clicks blanked against the running level, the level held
// steady through swings and dropouts, the band limited to the tones.
#pragma once
#include <cstdint>
#include <vector>

struct tw_demod_front_t {
  std::vector<float> x;          // conditioned signal; a steady tone has mean |x| of about 1
  std::vector<uint8_t> blanked;  // 1 where a click was blanked
  int channel = 0;               // 0 left/mono, 1 right, 2 both summed
  int64_t lag = 0;               // both: the right channel's delay in samples
  int64_t clicks = 0;            // samples blanked
  double delay = 0.0;            // the filters' delay between the tones, in samples
  // The running level before the gain, per block of `block` samples, as a
  // fraction of the loud part of the tape (silence is far below 1).
  std::vector<float> level;
  int64_t block = 1;
};

// Picks the channel (or aligns and sums both) and conditions it.
void tw_demod_front_end(const float* samples, int64_t frames, int channels, int rate,
                        tw_demod_front_t* out);

// The stages on their own, for tests: the offset (right behind left, in
// samples, |lag| <= max_lag) and sign of the best cross-correlation of two
// signals, and its normalised strength in [0, 1].
double tw_demod_xcorr(const float* a, const float* b, int64_t n, int64_t max_lag, int64_t* lag,
                      int* sign);
