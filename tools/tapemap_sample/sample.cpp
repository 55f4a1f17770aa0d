/*
 * Lays blocks end to end along a running time t, appending a span for each stretch, then derives
 * the level and speed curves over the same duration. The level pass reads the finished span list,
 * so it must run after the block loop. A single generator feeds the block states and then the
 * levels, so an added or removed draw changes the random values after it.
 */
#include "tapemap_sample/sample.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Takes the top 53 bits of the state, which a double holds exactly, and scales them by 2^53 into
// [0, 1).
struct lcg {
  uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

}  // namespace

void tw_tapemap_sample(double seconds, uint64_t seed, tw_tapemap_t* out) {
  tw_tapemap_t& m = *out;
  m = tw_tapemap_t{};
  lcg rng{seed};
  m.program = "tw-tapemap-sample";
  m.recordings = {"sample.wav"};
  m.input_kind = "WAV audio (synthetic)";
  m.rate = 44100;
  m.duration = seconds;

  // One block lasts about 2.17 s: 2580 / 1201.9 is 2.147, plus 0.02.
  const double block_s = 258 * 10 / 1201.9 + 0.02, leader_s = 0.3, first_leader_s = 2.0,
               gap_s = 1.0;
  double t = 0.5;
  m.spans.push_back({0.0, t, TW_TAPEMAP_SILENCE});
  int file = -1, number = 0;
  const int per_file = 40;
  while (t + first_leader_s + block_s + leader_s < seconds) {
    if (file < 0 || number == per_file || t + block_s + leader_s + gap_s >= seconds) {
      if (file >= 0) {
        m.spans.push_back({t, t + gap_s, TW_TAPEMAP_SILENCE});
        t += gap_s;
      }
      ++file;
      number = 0;
      tw_tapemap_file_t f;
      f.name = "FILE" + std::to_string(file);
      f.load = 0x1900;
      f.exec = 0x8023;
      m.files.push_back(f);
      m.spans.push_back({t, t + first_leader_s, TW_TAPEMAP_LEADER});
      t += first_leader_s;
    }
    tw_tapemap_block_t b;
    b.time = t;
    b.end = t + block_s;
    b.name = m.files.back().name;
    b.number = static_cast<uint32_t>(number++);
    b.length = 256;
    b.load = 0x1900;
    b.exec = 0x8023;
    // number was already incremented above, so block 39 sees 40 and gets the flag; a last file cut
    // short by the tape's length has no flagged block.
    b.flags = number == per_file ? 0x80 : 0;
    b.file = file;
    double r = rng.next();
    b.state = r < 0.90   ? TW_TAPEMAP_GOOD
              : r < 0.95 ? TW_TAPEMAP_REPAIRED
              : r < 0.98 ? TW_TAPEMAP_BAD
                         : TW_TAPEMAP_MISSING;
    b.header_crc = b.state == TW_TAPEMAP_MISSING ? TW_TAPEMAP_CRC_NONE : TW_TAPEMAP_CRC_OK;
    b.data_crc = b.state == TW_TAPEMAP_BAD       ? static_cast<uint8_t>(TW_TAPEMAP_CRC_BAD)
                 : b.state == TW_TAPEMAP_MISSING ? static_cast<uint8_t>(TW_TAPEMAP_CRC_NONE)
                                                 : static_cast<uint8_t>(TW_TAPEMAP_CRC_OK);
    // This extra draw happens only for repaired blocks and gives a chance from 1e-4 up to 1e-3; a
    // draw of 0.5 gives 5.5e-4.
    if (b.state == TW_TAPEMAP_REPAIRED) b.wrong_chance = 1e-4 * (1 + 9 * rng.next());
    if (b.state != TW_TAPEMAP_MISSING) b.sources.push_back({"default", 0, t});
    tw_tapemap_file_t& f = m.files.back();
    if (b.state == TW_TAPEMAP_BAD) f.bad.push_back(b.number);
    if (b.state == TW_TAPEMAP_MISSING) f.missing.push_back({b.number, b.number});
    if (b.state != TW_TAPEMAP_MISSING) ++f.blocks;
    if (b.state == TW_TAPEMAP_GOOD || b.state == TW_TAPEMAP_REPAIRED) f.bytes += 256;
    m.blocks.push_back(b);
    m.spans.push_back({t, t + block_s, TW_TAPEMAP_DATA});
    t += block_s;
    m.spans.push_back({t, t + leader_s, TW_TAPEMAP_LEADER});
    t += leader_s;
  }
  m.spans.push_back({t, seconds, TW_TAPEMAP_SILENCE});
  for (tw_tapemap_file_t& f : m.files) f.complete = f.bad.empty() && f.missing.empty();

  // Level: the tone at about half scale, fading slowly, with short dropouts;
  // hiss in the silences. Speed: a slow wander and a little wow.
  const int64_t buckets = std::min<int64_t>(
      TW_TAPEMAP_LEVELS_MAX, static_cast<int64_t>(seconds / TW_TAPEMAP_LEVEL_STEP_MIN));
  m.level_step = seconds / static_cast<double>(buckets);
  size_t s = 0;
  for (int64_t k = 0; k < buckets; ++k) {
    // Samples the middle of the bucket. These times only rise, so s moves forward through the
    // spans without restarting, and it stops at the last one.
    double tk = (static_cast<double>(k) + 0.5) * m.level_step;
    while (s + 1 < m.spans.size() && m.spans[s].end <= tk) ++s;
    double a = 0.02;
    if (m.spans[s].kind != TW_TAPEMAP_SILENCE) {
      a = 0.5 * (0.8 + 0.2 * std::sin(tk / 300.0));
      if (rng.next() < 0.002) a *= 0.2;
    }
    a *= 0.9 + 0.1 * rng.next();
    // The level never exceeds 0.5, so the rounded value fits int8_t; hiss of 0.02 comes out as 2
    // or 3.
    m.level_min.push_back(static_cast<int8_t>(-std::lround(a * 127)));
    m.level_max.push_back(static_cast<int8_t>(std::lround(a * 127)));
  }
  for (double ts = 0.25; ts < seconds; ts += 0.5)
    m.speed.push_back({ts, 1.0 + 0.01 * std::sin(ts / 600.0) + 0.002 * std::sin(ts * 3.0)});

  m.summary = {{"Synthetic tape", std::to_string(m.blocks.size()) + " blocks"}};
}
