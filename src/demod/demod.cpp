/*
 * Checks the recording's format, then runs conditioning, bit timing, framing and span building in
 * that order, each stage working on what the one before it left; a rejected input leaves the
 * result at its defaults.
 */
#include "demod/demod.h"

#include <algorithm>

#include "common/codes.h"
#include "demod/front_end.h"
#include "demod/soft_framing.h"
#include "demod/timing.h"

int tw_demod_run(const float* samples, int64_t frames, int channels, int rate,
                 tw_demod_result_t* out) {
  *out = tw_demod_result_t{};
  if (rate < TW_DEMOD_RATE_MIN || rate > TW_DEMOD_RATE_MAX) return TW_E_RATE;
  if (channels != 1 && channels != 2) return TW_E_CHANNELS;
  if (frames <= 0 || samples == nullptr) return TW_E_NO_FRAMES;
  tw_demod_front_t fe;
  tw_demod_front_end(samples, frames, channels, rate, &fe);
  out->channel = fe.channel;
  out->channel_lag = fe.lag;
  out->clicks = fe.clicks;
  tw_demod_timing_t info;
  tw_demod_timing(fe, rate, &out->bits, &info);
  out->relocks = info.relocks;
  // Positions on the recording's axis: without the filters' delay.
  for (tw_demod_bit_t& b : out->bits) b.start = std::max(0.0, b.start - fe.delay);
  // Needs the shifted starts: event times are taken from them, and the closing gap runs to
  // `frames` on the recording's axis.
  tw_demod_frame(out->bits, rate, static_cast<double>(frames), &out->stream, &out->byte_confidence);
  tw_demod_spans(out->stream, &out->spans);
  return TW_OK;
}
