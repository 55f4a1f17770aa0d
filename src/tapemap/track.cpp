/*
 * Computes the parts of a tape map that have to be derived: the level envelope, the averaged speed
 * line and the places of missing blocks. These three jobs do not depend on one another. The
 * envelope is set up by a begin call that sizes the buckets and then filled by add calls, which
 * need the bucket size that begin returned. Missing blocks are placed file by file from the found
 * blocks around them, and the tiles are sorted by time at the very end, because the steps before
 * refer to blocks by index.
 */
#include "tapemap/track.h"

#include <algorithm>
#include <cmath>

#include "common/codes.h"
#include "common/tones.h"
#include "tape/blocks.h"

int64_t tw_tapemap_levels_begin(int64_t frames, int rate, tw_tapemap_t* map) {
  // Cleared before the check, so a length or rate of zero leaves an empty envelope and not an old
  // one. The 0 returned then makes tw_tapemap_levels_add do nothing.
  map->level_min.clear();
  map->level_max.clear();
  map->level_step = 0.0;
  if (frames <= 0 || rate <= 0) return 0;
  // In whole frames, so the buckets stay on the sample grid.
  const int64_t per_second = static_cast<int64_t>(std::llround(1.0 / TW_TAPEMAP_LEVEL_STEP_MIN));
  // The largest of three wins: the shortest step allowed, one frame, and the size that keeps the
  // count within the limit. At 44100 Hz ten minutes get 441 frames a bucket and 60000 buckets; an
  // hour gets 1588 frames and 99975 buckets.
  int64_t per = std::max<int64_t>({(rate + per_second - 1) / per_second, 1,
                                   (frames + TW_TAPEMAP_LEVELS_MAX - 1) / TW_TAPEMAP_LEVELS_MAX});
  int64_t buckets = (frames + per - 1) / per;
  map->level_step = static_cast<double>(per) / rate;
  // The bounds start crossed, lowest at 127 and highest at -127, so the first sample of a bucket
  // sets both.
  map->level_min.assign(static_cast<size_t>(buckets), 127);
  map->level_max.assign(static_cast<size_t>(buckets), -127);
  return per;
}

void tw_tapemap_levels_add(const float* samples, int64_t first, int64_t frames, int channels,
                           int channel, int64_t per, tw_tapemap_t* map) {
  if (per <= 0) return;
  auto scale = [](float v) {
    // NaN counts as silence; anything beyond full scale is full scale.
    if (!(v == v)) return 0;
    // The result stays within -127 to 127 and fits int8_t; 0.5 gives 63.5, which rounds to 64.
    return static_cast<int>(std::lround(std::clamp(v, -1.0f, 1.0f) * 127.0f));
  };
  const auto buckets = static_cast<int64_t>(map->level_min.size());
  for (int64_t i = 0; i < frames; ++i) {
    // The bucket follows from the frame's place in the whole recording, so pieces may come in any
    // order and may split a bucket between them.
    const int64_t b = (first + i) / per;
    if (b >= buckets) break;
    const int v = scale(samples[i * channels + channel]);
    int8_t& lo = map->level_min[static_cast<size_t>(b)];
    int8_t& hi = map->level_max[static_cast<size_t>(b)];
    lo = static_cast<int8_t>(std::min<int>(lo, v));
    hi = static_cast<int8_t>(std::max<int>(hi, v));
  }
}

int tw_tapemap_levels(const float* samples, int64_t frames, int channels, int channel, int rate,
                      tw_tapemap_t* map) {
  if (rate <= 0) return TW_E_RATE;
  if (channels <= 0 || channel < 0 || channel >= channels) return TW_E_CHANNEL_SEL;
  // No samples is not an error: with 0 frames begin empties the envelope, add returns before it
  // touches the pointer, and the result is TW_OK.
  if (frames <= 0 || samples == nullptr) frames = 0;
  const int64_t per = tw_tapemap_levels_begin(frames, rate, map);
  tw_tapemap_levels_add(samples, 0, frames, channels, channel, per, map);
  return TW_OK;
}

void tw_tapemap_speed_track(const std::vector<tw_tapemap_speed_sample_t>& samples, double window,
                            std::vector<tw_tapemap_speed_t>* out) {
  out->clear();
  if (!(window > 0.0)) return;
  double sum_w = 0.0, sum_t = 0.0, sum_s = 0.0;
  int64_t current = 0;
  // Ends a window and starts the next with clean sums. A window without weight writes nothing,
  // which also covers the first call, before any sample came.
  auto flush = [&] {
    if (sum_w > 0.0) out->push_back({sum_t / sum_w, sum_s / sum_w});
    sum_w = sum_t = sum_s = 0.0;
  };
  for (const tw_tapemap_speed_sample_t& s : samples) {
    if (!(s.weight > 0.0) || !std::isfinite(s.speed) || !std::isfinite(s.time) || s.speed <= 0.0)
      continue;
    // floor keeps times just below 0 out of window 0. With a window of 2 s, speed 1.00 at 0.5 s
    // (weight 1) and 1.04 at 1.5 s (weight 3) give one point: 1.03 at 1.25 s.
    auto w = static_cast<int64_t>(std::floor(s.time / window));
    // Relies on time order: a sample that went back to an earlier window would give that window a
    // second point.
    if (w != current) flush();
    current = w;
    sum_w += s.weight;
    sum_t += s.weight * s.time;
    sum_s += s.weight * s.speed;
  }
  flush();
}

namespace {

// The missing numbers of a file as ranges: those of its table row and
// those of missing tiles it has already.
std::vector<std::pair<uint32_t, uint32_t>> missing_ranges(const tw_tapemap_file_t& f,
                                                          const std::vector<size_t>& tiles,
                                                          const tw_tapemap_t& map) {
  std::vector<std::pair<uint32_t, uint32_t>> r = f.missing;
  for (size_t i : tiles) r.push_back({map.blocks[i].number, map.blocks[i].number});
  std::sort(r.begin(), r.end());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& [lo, hi] : r) {
    if (hi < lo) continue;
    // Joins ranges that overlap or touch: {3,5}, {6,6} and {9,9} become {3,6} and {9,9}. The
    // subtraction runs only when lo is the larger, so it cannot wrap, whereas adding 1 to the end
    // could at the largest number.
    if (!out.empty() && (lo <= out.back().second || lo - out.back().second == 1))
      out.back().second = std::max(out.back().second, hi);
    else
      out.push_back({lo, hi});
  }
  return out;
}

// Moves the caller's missing tiles in place and puts new ones in `out`. map->blocks must not grow
// meanwhile, since references and pointers into it are in use.
void place_file(int file_index, const std::vector<size_t>& found, const std::vector<size_t>& placed,
                tw_tapemap_t* map, std::vector<tw_tapemap_block_t>* out) {
  const tw_tapemap_file_t& f = map->files[static_cast<size_t>(file_index)];
  auto num = [&](size_t i) { return static_cast<double>(map->blocks[i].number); };
  auto tile = [&](size_t i) -> const tw_tapemap_block_t& { return map->blocks[i]; };
  // A full block, ten bits a byte.
  const double full =
      static_cast<double>(tw_tape_full_block_len(f.name.size())) * 10 / TW_TONE0_HZ_D;
  std::vector<double> pitches;
  for (size_t k = 1; k < found.size(); ++k) {
    double dn = num(found[k]) - num(found[k - 1]);
    // Dividing by the step in numbers lets pairs with a gap count too: block 4 at 10 s and block 7
    // at 16 s give 2 s. Pairs whose number does not rise are left out.
    if (dn > 0) pitches.push_back((tile(found[k]).time - tile(found[k - 1]).time) / dn);
  }
  double pitch = full + 0.6;
  if (!pitches.empty()) {
    // The median, so that a few odd gaps do not shift the pitch; the lower limit keeps it
    // positive.
    std::nth_element(pitches.begin(), pitches.begin() + static_cast<long>(pitches.size() / 2),
                     pitches.end());
    pitch = std::max(pitches[pitches.size() / 2], 0.01);
  }
  const double len = std::min(full, 0.9 * pitch);
  // A missing tile the caller made keeps what it knows; it is only moved.
  auto existing = [&](uint32_t n) -> tw_tapemap_block_t* {
    for (size_t i : placed)
      if (map->blocks[i].number == n) return &map->blocks[i];
    return nullptr;
  };
  uint32_t made = 0;
  for (const auto& [lo, hi] : missing_ranges(f, placed, *map)) {
    // One past the last index stands for "no such block".
    const size_t none = map->blocks.size();
    size_t before = none, after = none;
    for (size_t i : found) {
      // Neighbours are chosen by number, not by place on the tape: the highest found below the
      // range and the lowest found above it.
      if (num(i) < lo && (before == none || num(i) > num(before))) before = i;
      if (num(i) > hi && (after == none || num(i) < num(after))) after = i;
    }
    const double count = static_cast<double>(hi) - lo + 1;
    // `made` runs on across the ranges, so the limit holds for the file as a whole and the lowest
    // numbers get their tiles first.
    for (uint32_t n = lo; n <= hi && made < TW_TAPEMAP_MISSING_TILES_MAX; ++n, ++made) {
      // With block 4 at 10 s and a pitch of 2 s, missing blocks 5 and 6 land at 12 s and 14 s.
      // With no found block on either side the time is 0.
      double t = before != none  ? tile(before).time + (n - num(before)) * pitch
                 : after != none ? tile(after).time - (num(after) - n) * pitch
                                 : 0.0;
      double dur = len;
      if (before != none && after != none) {
        const double from = tile(before).end, to = std::max(from, tile(after).time);
        // Too little room: the gap is shared evenly, so two blocks of 1.8 s in a gap of 3 s get
        // 1.5 s each.
        if (to - from < count * len) {
          dur = (to - from) / count;
          t = from + (n - lo) * dur;
        } else {
          // Leaves room for the range's earlier tiles on the left and its later ones on the right.
          t = std::clamp(t, from + (n - lo) * len, to - (hi - n + 1) * len);
        }
      }
      tw_tapemap_block_t* m = existing(n);
      tw_tapemap_block_t fresh;
      if (!m) {
        fresh.name = f.name;
        fresh.number = n;
        fresh.load = f.load;
        fresh.exec = f.exec;
        fresh.state = TW_TAPEMAP_MISSING;
        fresh.file = file_index;
        m = &fresh;
      }
      m->time = std::max(0.0, t);
      m->end = m->time + dur;
      if (m == &fresh) out->push_back(fresh);
      if (n == hi) break;  // hi may be the largest number there is
    }
  }
}

}  // namespace

void tw_tapemap_place_missing(tw_tapemap_t* map) {
  std::vector<std::vector<size_t>> found(map->files.size()), placed(map->files.size());
  for (size_t i = 0; i < map->blocks.size(); ++i) {
    const tw_tapemap_block_t& b = map->blocks[i];
    // Blocks without a valid file index take no part in the placing but are still sorted below.
    if (b.file < 0 || static_cast<size_t>(b.file) >= found.size()) continue;
    (b.state == TW_TAPEMAP_MISSING ? placed : found)[static_cast<size_t>(b.file)].push_back(i);
  }
  std::vector<tw_tapemap_block_t> missing;
  for (size_t f = 0; f < map->files.size(); ++f)
    place_file(static_cast<int>(f), found[f], placed[f], map, &missing);
  map->blocks.insert(map->blocks.end(), missing.begin(), missing.end());
  // Stable, so tiles with equal times keep their order. Block indexes taken before this call no
  // longer hold after it.
  std::stable_sort(
      map->blocks.begin(), map->blocks.end(),
      [](const tw_tapemap_block_t& a, const tw_tapemap_block_t& b) { return a.time < b.time; });
}
