#include "tapegen/genie.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {

// The repair's reach: this many flips among this many least sure bits.
constexpr int kRepairFlips = 2;
constexpr size_t kRepairBits = 12;
// Bits flipped together in one twin rendering are this many apart, far
// enough that the filters' tails of one do not reach another's window.
constexpr size_t kStride = 4;

// What a 16-bit file keeps of a sample.
void as_stored(const tw_tape_spec& spec, std::vector<float>* x) {
  if (spec.sf_format != 0 || spec.format == tw_tape_format::wav_float) return;
  for (float& v : *x) v = static_cast<float>(std::lrint(v * 32767.0) / 32767.0);
}

}  // namespace

void tw_tapegen_genie(const tw_tape_spec& spec, tw_genie_result* out) {
  *out = tw_genie_result{};
  tw_tape_marks marks;
  std::vector<float> r = tw_tapegen_render(spec, &marks);
  as_stored(spec, &r);
  // The clean recording: the same tape, transport and head, no additive noise.
  tw_tape_spec clean = spec;
  clean.noise = clean.hiss = clean.other_noise = 0.0;
  clean.wear.band_noise = clean.wear.clicks = clean.wear.crackle = 0.0;
  clean.wear.bits = 0;
  const std::vector<float> a = tw_tapegen_render(clean, nullptr);
  // The twins' differences, without print-through: a flipped bit's copy a
  // turn away would land in other bits' windows, and near the bit itself
  // print-through only adds.
  tw_tape_spec plain = clean;
  plain.wear.print = 0.0;
  const std::vector<float> p = tw_tapegen_render(plain, nullptr);
  const size_t nbits = marks.bit_start.size();
  std::vector<std::vector<float>> d(kStride);
  for (size_t s = 0; s < kStride; ++s) {
    std::vector<uint8_t> flip(nbits, 0);
    for (size_t k = s; k < nbits; k += kStride) flip[k] = 1;
    d[s] = tw_tapegen_render(plain, nullptr, &flip);
    for (size_t i = 0; i < d[s].size() && i < p.size(); ++i) d[s][i] -= p[i];
  }
  const int ch = tw_tapegen_channels(spec);
  const int64_t frames = static_cast<int64_t>(r.size()) / ch;
  auto window = [&](size_t k, int64_t* n0, int64_t* n1) {
    const double len = marks.bit_end[k] - marks.bit_start[k];
    *n0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(marks.bit_start[k] - 0.5 * len)));
    *n1 = std::min(frames, static_cast<int64_t>(std::ceil(marks.bit_end[k] + 0.5 * len)));
  };
  // The noise: the residual over the bits themselves.
  double e = 0.0;
  int64_t ne = 0;
  for (size_t k = 0; k < nbits; ++k) {
    const int64_t n0 = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(marks.bit_start[k])));
    const int64_t n1 = std::min(frames, static_cast<int64_t>(std::ceil(marks.bit_end[k])));
    for (int64_t n = n0 * ch; n < n1 * ch; ++n) {
      const double v = static_cast<double>(r[n]) - a[n];
      e += v * v, ++ne;
    }
  }
  const double var = std::max(ne > 0 ? e / static_cast<double>(ne) : 0.0, 1e-12);
  out->noise_rms = std::sqrt(var);
  // Per bit: which of the two waveforms the recording lies nearer, and by
  // how much (the log-likelihood ratio of the true value).
  std::vector<double> llr(nbits, 0.0);
  for (size_t k = 0; k < nbits; ++k) {
    int64_t n0, n1;
    window(k, &n0, &n1);
    const std::vector<float>& dk = d[k % kStride];
    double u = 0.0, en = 0.0;
    for (int64_t n = n0 * ch; n < n1 * ch; ++n) {
      const double v = static_cast<double>(r[n]) - a[n];
      u += dk[n] * v, en += static_cast<double>(dk[n]) * dk[n];
    }
    llr[k] = (en - 2.0 * u) / (2.0 * var);
  }
  // The blocks: the data segments in order, each of its bytes' eight data bits.
  size_t bit = 0;
  const size_t rendered = std::min(marks.seg_start.size(), spec.segments.size());
  for (size_t i = 0; i < rendered; ++i) {
    const tw_tape_segment& seg = spec.segments[i];
    if (seg.kind != tw_seg_kind::data) continue;
    const size_t sent = std::min(nbits - std::min(nbits, bit), 10 * seg.bytes.size());
    tw_genie_block b;
    std::vector<double> sure;
    std::vector<double> wrong;
    for (size_t k = 0; k < sent; ++k) {
      if (k % 10 == 0 || k % 10 == 9) continue;
      const double l = llr[bit + k];
      ++b.bits;
      sure.push_back(std::fabs(l));
      if (l < 0.0) ++b.errors, wrong.push_back(std::fabs(l));
    }
    bit += sent;
    b.ok = b.errors == 0 && b.bits == 8 * static_cast<int64_t>(seg.bytes.size());
    if (b.bits == 8 * static_cast<int64_t>(seg.bytes.size()) && b.errors <= kRepairFlips) {
      std::sort(sure.begin(), sure.end());
      const double reach = sure.empty() ? 0.0 : sure[std::min(kRepairBits, sure.size()) - 1];
      b.repairable = std::all_of(wrong.begin(), wrong.end(), [&](double w) { return w <= reach; });
    }
    out->bits += b.bits, out->errors += b.errors;
    out->blocks.push_back(b);
  }
}

std::string tw_tapegen_genie_json(const tw_genie_result& r) {
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  for (const tw_genie_block& b : r.blocks) {
    nlohmann::ordered_json j;
    j["bits"] = b.bits;
    j["errors"] = b.errors;
    j["ok"] = b.ok;
    j["repairable"] = b.repairable;
    blocks.push_back(std::move(j));
  }
  nlohmann::ordered_json t;
  t["noise_rms"] = r.noise_rms;
  t["bits"] = r.bits;
  t["errors"] = r.errors;
  t["blocks"] = std::move(blocks);
  return t.dump(1) + "\n";
}
