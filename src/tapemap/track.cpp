#include "tapemap/track.h"

#include <algorithm>
#include <cmath>

#include "common/codes.h"

int tw_tapemap_levels(const float* samples, int64_t frames, int channels, int channel, int rate,
                      tw_tapemap_t* map) {
  if (rate <= 0) return TW_E_RATE;
  if (channels <= 0 || channel < 0 || channel >= channels) return TW_E_CHANNEL_SEL;
  map->level_min.clear();
  map->level_max.clear();
  map->level_step = 0.0;
  if (frames <= 0 || samples == nullptr) return TW_OK;
  // In whole frames, so the buckets stay on the sample grid.
  const int64_t per_second = static_cast<int64_t>(std::llround(1.0 / TW_TAPEMAP_LEVEL_STEP_MIN));
  int64_t per = std::max<int64_t>({(rate + per_second - 1) / per_second, 1,
                                   (frames + TW_TAPEMAP_LEVELS_MAX - 1) / TW_TAPEMAP_LEVELS_MAX});
  int64_t buckets = (frames + per - 1) / per;
  map->level_step = static_cast<double>(per) / rate;
  map->level_min.resize(static_cast<size_t>(buckets));
  map->level_max.resize(static_cast<size_t>(buckets));
  auto scale = [](float v) {
    // NaN counts as silence; anything beyond full scale is full scale.
    if (!(v == v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v, -1.0f, 1.0f) * 127.0f));
  };
  for (int64_t b = 0; b < buckets; ++b) {
    int64_t i0 = b * per, i1 = std::min(frames, i0 + per);
    int lo = 127, hi = -127;
    for (int64_t i = i0; i < i1; ++i) {
      int v = scale(samples[i * channels + channel]);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    map->level_min[static_cast<size_t>(b)] = static_cast<int8_t>(lo);
    map->level_max[static_cast<size_t>(b)] = static_cast<int8_t>(hi);
  }
  return TW_OK;
}

void tw_tapemap_speed_track(const std::vector<tw_tapemap_speed_sample_t>& samples, double window,
                            std::vector<tw_tapemap_speed_t>* out) {
  out->clear();
  if (!(window > 0.0)) return;
  double sum_w = 0.0, sum_t = 0.0, sum_s = 0.0;
  int64_t current = 0;
  auto flush = [&] {
    if (sum_w > 0.0) out->push_back({sum_t / sum_w, sum_s / sum_w});
    sum_w = sum_t = sum_s = 0.0;
  };
  for (const tw_tapemap_speed_sample_t& s : samples) {
    if (!(s.weight > 0.0) || !std::isfinite(s.speed) || !std::isfinite(s.time) || s.speed <= 0.0)
      continue;
    auto w = static_cast<int64_t>(std::floor(s.time / window));
    if (w != current) flush();
    current = w;
    sum_w += s.weight;
    sum_t += s.weight * s.time;
    sum_s += s.weight * s.speed;
  }
  flush();
}
