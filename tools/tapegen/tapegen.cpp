/*
 * Turns a list of tape segments into samples, and builds those lists from cassette files. Data
 * flows one way: files become blocks, blocks become segments, and tw_tapegen_render lays the
 * segments out as sine cycles on a timeline in fractional samples, then samples them, adds wear
 * and noise and spreads the result over the channels. While it lays them out it fills the marks,
 * which tw_tapegen_truth_json later matches with the same spec to describe each block. The
 * encoders hand the samples to libsndfile, writing to a path or to a buffer in memory. Random
 * draws come from the seeds in the spec.
 */
#include "tapegen/tapegen.h"

#include <nlohmann/json.hpp>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tapegen/wear.h"

namespace {

constexpr double kTwoPi = TW_TAPEGEN_TWO_PI;

// One stretch of the timeline: a full sine cycle, or silence.
struct piece {
  // Positions stay fractional so that cycle lengths are not rounded to whole samples: a 2403.8 Hz
  // cycle at 44100 Hz lasts about 18.35 of them.
  double t0;      // start, in (fractional) samples
  double t1;      // end, exclusive
  // Kept apart from t1 - t0, because a cut shortens the piece without changing its frequency.
  double period;  // cycle length; 0 for silence
  bool hiss;
  double phase;  // radians at t0
  double amp;    // signed peak (negative: inverted)
};

// The first whole sample at or after t. Used for both ends of a piece, it gives neighbours no
// shared frame and no gap: from 18.35 to 36.7 are frames 19 to 36, and the next piece begins at
// 37.
int64_t first_frame(double t) { return static_cast<int64_t>(std::ceil(t)); }

// Keeps the write position as a base plus a whole number of units, so that a long run of equal
// cycles gathers no rounding error. Whatever breaks the even grid (a new speed, a cycle of varying
// length, silence, a cut) moves the base to the current instant and sets the count to 0.
class timeline {
 public:
  timeline(int rate, double wow_depth, double wow_hz, tw_wear_speed* wear)
      : rate_(rate), wow_depth_(wow_depth), wow_hz_(wow_hz), wear_(wear) {}

  // Settings for the cycles that follow. Changing the speed starts a new
  // time base at the current instant, so no cycle is cut.
  void tone(double speed, double phase, double amp) {
    // The position has to be read before unit_ changes, or the units already counted would be
    // stretched to the new length.
    double t = now();
    base_ = t;
    units_ = 0;
    unit_ = rate_ / (TW_TAPEGEN_F1 * speed);
    phase_ = phase;
    amp_ = amp;
  }

  double now() const { return base_ + static_cast<double>(units_) * unit_; }
  // units: 1 = one 2400 Hz cycle, 2 = one 1200 Hz cycle.
  void cycle(int units) {
    double t0 = now();
    // The length now differs from cycle to cycle, so the base moves on by each one. With a wow of
    // 0.02 at its peak the factor is 1.02, and a cycle of 18.35 samples shrinks to 17.99.
    if (wow_depth_ > 0.0 || wear_) {
      // Each cycle runs at the speed of the moment it starts.
      double factor = 1.0 + wow_depth_ * std::sin(kTwoPi * wow_hz_ * t0 / rate_);
      if (wear_) factor *= wear_->factor(t0);
      double len = units * unit_ / factor;
      base_ = t0 + len;
      units_ = 0;
      pieces.push_back({t0, base_, len, false, phase_, amp_});
      return;
    }
    units_ += units;
    pieces.push_back({t0, now(), units * unit_, false, phase_, amp_});
  }
  // The period of 0 is what marks the piece as silence for the renderer.
  void silence(double samples, bool hiss) {
    double t0 = now();
    base_ = t0 + samples;
    units_ = 0;
    pieces.push_back({t0, base_, 0.0, hiss, 0.0, 0.0});
  }
  // Ends the tape at time t (drops or shortens pieces beyond it).
  void cut(double t) {
    while (!pieces.empty() && pieces.back().t0 >= t) pieces.pop_back();
    // Only the end moves; the period stays, so the wave simply stops in the middle of its cycle.
    if (!pieces.empty() && pieces.back().t1 > t) pieces.back().t1 = t;
    base_ = t;
    units_ = 0;
  }
  // The nominal length, without wow or wear.
  double unit() const { return unit_; }

  std::vector<piece> pieces;

 private:
  double rate_;
  double wow_depth_;
  double wow_hz_;
  tw_wear_speed* wear_;
  double unit_ = 1.0;
  double phase_ = 0.0;
  double amp_ = 0.0;
  double base_ = 0.0;
  int64_t units_ = 0;
};

// Second-order Butterworth low-pass (bilinear transform), run forwards
// like a playback head: it rounds the wave and delays it a little.
void lowpass(std::vector<double>& x, double fc, int rate) {
  // Works in place and needs fc below half the rate, which the caller checks. The coefficients are
  // divided by a0 in advance, and the gain at 0 Hz is 1, so slow parts keep their level.
  const double w0 = kTwoPi * fc / rate;
  const double alpha = std::sin(w0) / (2.0 * std::sqrt(0.5));
  const double c = std::cos(w0);
  const double a0 = 1.0 + alpha;
  const double b0 = (1.0 - c) / 2.0 / a0, b1 = (1.0 - c) / a0, b2 = b0;
  const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  for (double& v : x) {
    double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    // The input has to be saved in x1 before v is overwritten with the output.
    x2 = x1, x1 = v, y2 = y1, y1 = y;
    v = y;
  }
}

// Both bit values last two units, or eight at 300 baud, so without wow or wear the length of a
// block does not depend on its data. The two cycles of a 1 are separate calls, and each takes its
// own speed under wow.
void send_bit(timeline& tl, int bit, bool slow) {
  // 300 baud: the same tones, four times as many cycles.
  for (int r = 0; r < (slow ? 4 : 1); ++r) {
    if (bit) {
      tl.cycle(1);
      tl.cycle(1);
    } else {
      tl.cycle(2);
    }
  }
}

// The bit just sent (its pieces from `first` on) as its complement over the
// same stretch of time, so that every other bit keeps its place.
void flip_bit(timeline& tl, size_t first, int sent) {
  // A copy, not a reference, since the resize below removes the piece it comes from.
  const piece p = tl.pieces[first];
  const double t0 = p.t0, t1 = tl.pieces.back().t1;
  const size_t had = tl.pieces.size() - first;
  tl.pieces.resize(first);
  // At 1200 baud a bit has one or two pieces, at 300 baud four or eight, so the count alone tells
  // them apart. Eight sent become 4, four sent become 8.
  if (had > 2) {
    // A 300-baud bit: four long cycles for eight short ones, or back.
    const size_t n = sent ? had / 2 : had * 2;
    // The span is divided evenly, and each period equals its piece's length, so whole cycles fill
    // the bit. The timeline's own position is not touched, and the next bit starts where it would
    // have.
    for (size_t i = 0; i < n; ++i) {
      const double a = t0 + (t1 - t0) * static_cast<double>(i) / static_cast<double>(n);
      const double b = t0 + (t1 - t0) * static_cast<double>(i + 1) / static_cast<double>(n);
      tl.pieces.push_back({a, b, b - a, false, p.phase, p.amp});
    }
  } else if (sent) {
    tl.pieces.push_back({t0, t1, t1 - t0, false, p.phase, p.amp});
  } else {
    const double tm = 0.5 * (t0 + t1);
    tl.pieces.push_back({t0, tm, tm - t0, false, p.phase, p.amp});
    tl.pieces.push_back({tm, t1, t1 - tm, false, p.phase, p.amp});
  }
}

// A byte's bits as sent, start bit first.
std::vector<int> framed_bits(uint8_t b, const tw_tape_framing& f) {
  // Data bits follow the start bit lowest first: 2A in 8N1 gives 0, then 0 1 0 1 0 1 0 0, then 1.
  // With 7 data bits the top bit of the byte is not sent.
  std::vector<int> bits{0};
  int ones = 0;
  for (int k = 0; k < f.data_bits; ++k) {
    bits.push_back((b >> k) & 1);
    ones += bits.back();
  }
  // Even parity makes the number of ones, parity bit included, even: 2A has three ones, so E adds
  // a 1 and O adds a 0. With N neither line applies.
  if (f.parity == 'E') bits.push_back(ones & 1);
  if (f.parity == 'O') bits.push_back(!(ones & 1));
  for (int k = 0; k < f.stop_bits; ++k) bits.push_back(1);
  return bits;
}

}  // namespace

tw_tape_segment tw_seg_leader(double seconds) {
  tw_tape_segment s;
  s.kind = tw_seg_kind::leader;
  s.seconds = seconds;
  return s;
}

tw_tape_segment tw_seg_data(std::vector<uint8_t> bytes) {
  tw_tape_segment s;
  s.kind = tw_seg_kind::data;
  s.bytes = std::move(bytes);
  return s;
}

tw_tape_segment tw_seg_silence(double seconds, bool hiss) {
  tw_tape_segment s;
  s.kind = tw_seg_kind::silence;
  s.seconds = seconds;
  s.hiss = hiss;
  return s;
}

tw_tape_segment tw_seg_framed(std::vector<uint8_t> bytes, const tw_tape_framing& framing) {
  tw_tape_segment s = tw_seg_data(std::move(bytes));
  s.framing = framing;
  return s;
}

tw_tape_segment tw_seg_cycles(std::string pattern) {
  tw_tape_segment s;
  s.kind = tw_seg_kind::cycles;
  s.pattern = std::move(pattern);
  return s;
}

std::vector<tw_tape_segment> tw_tapegen_dummy_carrier(double before, uint8_t byte, double after) {
  tw_tape_segment d = tw_seg_data({byte});
  d.dummy = true;
  return {tw_seg_leader(before), d, tw_seg_leader(after)};
}

// The CRC used here starts at 0 and stays 0 over zero bytes, so a long enough run of them reads as
// fields followed by a matching CRC.
std::vector<uint8_t> tw_tapegen_zero_stretch(size_t zeros) {
  std::vector<uint8_t> v(zeros + 1, 0);
  v[0] = 0x2A;
  return v;
}

// Gives the form that tw_tapegen_framing_parse reads, such as "8N1" or "7E2@300".
std::string tw_tapegen_framing_name(const tw_tape_framing& f) {
  std::string s = std::to_string(f.data_bits) + f.parity + std::to_string(f.stop_bits);
  return f.slow ? s + "@300" : s;
}

bool tw_tapegen_framing_parse(const std::string& s, tw_tape_framing* f) {
  // The length test makes the fixed positions below valid to read.
  if (s.size() != 3 && !(s.size() == 7 && s.compare(3, 4, "@300") == 0)) return false;
  tw_tape_framing g;
  g.data_bits = s[0] - '0';
  g.parity = s[1];
  g.stop_bits = s[2] - '0';
  g.slow = s.size() == 7;
  if ((g.data_bits != 7 && g.data_bits != 8) || (g.stop_bits != 1 && g.stop_bits != 2) ||
      (g.parity != 'N' && g.parity != 'E' && g.parity != 'O'))
    return false;
  *f = g;
  // *f is written only when every field has passed, so a failed parse leaves the caller's framing
  // as it was.
  return true;
}

// A stereo delay needs a second channel and therefore gives two even when mono is asked for.
int tw_tapegen_channels(const tw_tape_spec& spec) {
  return spec.channel == tw_tape_channel::mono && !(spec.wear.stereo_delay_ms > 0.0) ? 1 : 2;
}

// The layout is finished before a sample is computed: first the segments become pieces and marks,
// then the pieces become samples. Then follow the low-pass, the shaping wear, the noise and the
// damage, in that order, since each works on the result of the one before. flip, if given, names
// bits to send as their complement, counted over all data bits of the tape with start, parity and
// stop bits included.
std::vector<float> tw_tapegen_render(const tw_tape_spec& spec, tw_tape_marks* marks,
                                     const std::vector<uint8_t>* flip) {
  tw_tape_marks local;
  tw_tape_marks& m = marks ? *marks : local;
  // Clears marks left from an earlier call, also when the spec is refused below and nothing is
  // rendered.
  m = tw_tape_marks{};
  if (spec.rate <= 0 || !(spec.speed > 0.0)) return {};

  tw_wear_speed wear_speed(spec);
  // Without wear that moves the timing a null is passed, which lets the timeline keep to its exact
  // grid of units.
  timeline tl(spec.rate, spec.wow_depth, spec.wow_hz,
              tw_wear_moves_timing(spec.wear) ? &wear_speed : nullptr);
  double cut_hiss = 0.0;
  bool was_cut = false;
  for (const tw_tape_segment& seg : spec.segments) {
    m.seg_start.push_back(first_frame(tl.now()));
    // A segment may override the spec; a speed of 0 or less and a negative phase or amplitude mean
    // "use the tape's". An amplitude of 0 is a real override and gives a silent tone.
    const double speed = seg.speed > 0.0 ? seg.speed : spec.speed;
    const int phase_deg = seg.phase_deg >= 0 ? seg.phase_deg : spec.phase_deg;
    const double amp = seg.amplitude >= 0.0 ? seg.amplitude : spec.amplitude;
    tl.tone(speed, phase_deg * (kTwoPi / 360.0), spec.inverted ? -amp : amp);
    if (seg.kind == tw_seg_kind::leader) {
      // A cycle count takes precedence over seconds. The speed enters the count because faster
      // cycles are shorter: at double speed twice as many fill the same time.
      auto n = seg.cycles > 0
                   ? seg.cycles
                   : static_cast<int64_t>(std::llround(seg.seconds * TW_TAPEGEN_F1 * speed));
      if (n < 1 && seg.seconds > 0.0) n = 1;
      for (int64_t i = 0; i < n; ++i) tl.cycle(1);
    } else if (seg.kind == tw_seg_kind::silence) {
      tl.silence(std::max(0.0, seg.seconds) * spec.rate, seg.hiss);
    } else if (seg.kind == tw_seg_kind::cycles) {
      for (char c : seg.pattern) tl.cycle(c == '0' ? 2 : 1);
    } else {
      double t_seg = tl.now();
      const bool slow = seg.framing.slow;
      auto bit = [&](int v) {
        const size_t first = tl.pieces.size();
        // The bit's index over the whole tape, taken before the push. With 8N1 throughout, the
        // second byte begins at index 10.
        const size_t k = m.bit_start.size();
        m.bit_start.push_back(tl.now());
        send_bit(tl, v, slow);
        m.bit_end.push_back(tl.now());
        // The marks are set from the timeline before the flip and do not change with it, so a
        // flipped tape and a plain one can be compared bit by bit.
        if (flip != nullptr && k < flip->size() && (*flip)[k]) flip_bit(tl, first, v);
      };
      for (uint8_t b : seg.bytes) {
        m.byte_start.push_back(first_frame(tl.now()));
        for (int v : framed_bits(b, seg.framing)) bit(v);
      }
      if (seg.cut_after_bits >= 0.0) {
        // Counted in nominal bit times of two or eight units. In 8N1 a cut of 15 falls in the
        // second byte, behind its start bit and four data bits.
        double t_cut = t_seg + seg.cut_after_bits * (slow ? 8.0 : 2.0) * tl.unit();
        // A cut point at or past the end removes nothing, yet the tape still ends with this
        // segment.
        if (t_cut < tl.now()) {
          tl.cut(t_cut);
          // Bytes whose start bit lies beyond the cut were never sent.
          while (!m.byte_start.empty() && static_cast<double>(m.byte_start.back()) >= t_cut)
            m.byte_start.pop_back();
          // Start and end are removed in pairs, as the two lists share an index. The last bit left
          // may be sent only in part, so its end is drawn back to the cut.
          while (!m.bit_start.empty() && m.bit_start.back() >= t_cut)
            m.bit_start.pop_back(), m.bit_end.pop_back();
          if (!m.bit_end.empty()) m.bit_end.back() = std::min(m.bit_end.back(), t_cut);
        }
        m.cut_at = first_frame(tl.now());
        cut_hiss = seg.cut_hiss_seconds;
        was_cut = true;
      }
    }
    m.seg_end.push_back(first_frame(tl.now()));
    if (was_cut) break;
  }
  if (was_cut && cut_hiss > 0.0) tl.silence(cut_hiss * spec.rate, true);

  const int64_t frames = first_frame(tl.now());
  m.frames = frames;
  std::vector<double> tape(static_cast<size_t>(frames), 0.0);
  std::vector<uint8_t> hissy(static_cast<size_t>(frames), 0);
  for (const piece& p : tl.pieces) {
    // Rounding both ends up makes the pieces cover each frame once; the phase is still counted
    // from the fractional t0, so the rounding does not shift the wave.
    int64_t n0 = first_frame(p.t0);
    int64_t n1 = std::min(first_frame(p.t1), frames);
    for (int64_t n = n0; n < n1; ++n) {
      if (p.period > 0.0 && spec.wear.square)
        tape[n] = std::sin(p.phase + kTwoPi * (static_cast<double>(n) - p.t0) / p.period) >= 0.0
                      ? p.amp
                      : -p.amp;
      else if (p.period > 0.0)
        tape[n] = p.amp * std::sin(p.phase + kTwoPi * (static_cast<double>(n) - p.t0) / p.period);
      else if (p.hiss)
        hissy[n] = 1;
    }
  }
  // A cutoff of 0 means off, and one at or above half the sample rate is skipped, as the filter
  // formula does not hold there.
  if (spec.lowpass_hz > 0.0 && spec.lowpass_hz < 0.5 * spec.rate)
    lowpass(tape, spec.lowpass_hz, spec.rate);
  tw_wear_shape(spec, tape);

  // Trailing hiss after a cut is marked like a silence with hiss.
  const double hiss_level = spec.hiss > 0.0 ? spec.hiss : (was_cut ? 0.01 : 0.0);

  // Separate streams, so the tape channel does not depend on the layout.
  tw_tapegen_rng noise_rng(spec.seed * 3 + 1);
  // Each seed has three streams to itself: seed 1 uses 4, 5 and 6, seed 2 uses 7, 8 and 9.
  tw_tapegen_rng hiss_rng(spec.seed * 3 + 2);
  tw_tapegen_rng other_rng(spec.seed * 3 + 3);
  if (spec.noise > 0.0)
    for (int64_t n = 0; n < frames; ++n) tape[n] += spec.noise * noise_rng.next();
  for (int64_t n = 0; n < frames; ++n) {
    if (!hissy[n]) continue;
    // Silences before the cut use the level of the spec and stay quiet if it is 0. Hiss after the
    // cut falls back to 0.01 in that case.
    bool after_cut = was_cut && n >= m.cut_at;
    double level = after_cut ? hiss_level : spec.hiss;
    if (level > 0.0) tape[n] += level * hiss_rng.next();
  }
  tw_wear_damage(spec, tape);

  const int ch = tw_tapegen_channels(spec);
  // Starts as zeros, so the other stereo channel is silent unless something is written to it.
  std::vector<float> out(static_cast<size_t>(frames) * ch, 0.0f);
  const int tape_ch = spec.channel == tw_tape_channel::right ? 1 : 0;
  // A stereo head whose second track lags: the other channel carries the tape too.
  const int64_t lag = spec.wear.stereo_delay_ms > 0.0
                          ? std::llround(spec.wear.stereo_delay_ms * 1e-3 * spec.rate)
                          : -1;
  for (int64_t n = 0; n < frames; ++n) {
    // Noise and wear can push a sample past full scale, so limiting comes last. The delayed
    // channel below reads the unlimited tape and is limited by itself.
    out[n * ch + tape_ch] = static_cast<float>(std::clamp(tape[n], -1.0, 1.0));
    // -1 means no delay, while 0 is a valid one, from a delay shorter than half a sample. A delay
    // of 1 ms at 44100 Hz gives 44 frames, and that many at the start have no tape yet.
    if (lag >= 0) {
      // Its own head and preamplifier: other_noise is independent of the tape channel's noise.
      double v = n >= lag ? tape[n - lag] : 0.0;
      if (spec.other_noise > 0.0) v += spec.other_noise * other_rng.next();
      out[n * ch + (1 - tape_ch)] = static_cast<float>(std::clamp(v, -1.0, 1.0));
    } else if (ch == 2 && spec.other_noise > 0.0)
      out[n * ch + (1 - tape_ch)] =
          static_cast<float>(std::clamp(spec.other_noise * other_rng.next(), -1.0, 1.0));
  }
  return out;
}

// Needs the marks of a rendering of this same spec, since segments and marks are paired by
// position.
std::string tw_tapegen_truth_json(const tw_tape_spec& spec, const tw_tape_marks& marks) {
  static const char kHex[] = "0123456789ABCDEF";
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  nlohmann::ordered_json cycles = nlohmann::ordered_json::array();
  // After a cut the marks hold fewer segments than the spec, and those never reached are left out.
  const size_t rendered = std::min(marks.seg_start.size(), spec.segments.size());
  // Only data segments put bits into the marks, so this index moves on only in their branch.
  size_t bit = 0;  // the block's first bit in the marks
  for (size_t i = 0; i < rendered; ++i) {
    const tw_tape_segment& seg = spec.segments[i];
    if (seg.kind == tw_seg_kind::cycles) {
      nlohmann::ordered_json j;
      j["start"] = static_cast<double>(marks.seg_start[i]) / spec.rate;
      j["end"] = static_cast<double>(marks.seg_end[i]) / spec.rate;
      j["start_frame"] = marks.seg_start[i];
      j["end_frame"] = marks.seg_end[i];
      j["pattern"] = seg.pattern;
      cycles.push_back(std::move(j));
      continue;
    }
    if (seg.kind != tw_seg_kind::data) continue;
    const size_t per_byte = static_cast<size_t>(seg.framing.bits_per_byte());
    const std::vector<uint8_t>& b = seg.bytes;
    std::string hex;
    for (uint8_t v : b) hex += {kHex[v >> 4], kHex[v & 15]};
    // A cassette block: sync byte, name up to its 0 byte (1..10 characters), then the header.
    std::string name;
    // -1 with an empty name stands for bytes that do not look like a cassette block.
    int number = -1;
    size_t zero = 1;
    while (zero < b.size() && zero <= 11 && b[zero] != 0) ++zero;
    // From the name's 0 byte on, a header takes 20 bytes: 18 of fields, that 0 included, and 2 of
    // CRC. The last test asks for at least zero + 20 bytes. For "DATA" zero is 5, so 25 bytes are
    // needed and the block number sits at 14 and 15, low byte first. The CRC is not checked.
    if (seg.framing.standard() && b.size() >= 1 && b[0] == 0x2A && zero > 1 && zero <= 11 &&
        zero + 20 < b.size() + 1) {
      name.assign(b.begin() + 1, b.begin() + static_cast<std::ptrdiff_t>(zero));
      number = b[zero + 9] | (b[zero + 10] << 8);
    }
    const bool cut =
        seg.cut_after_bits >= 0.0 && seg.cut_after_bits < static_cast<double>(per_byte * b.size());
    nlohmann::ordered_json j;
    j["file"] = name;
    j["number"] = number;
    j["start"] = static_cast<double>(marks.seg_start[i]) / spec.rate;
    j["end"] = static_cast<double>(marks.seg_end[i]) / spec.rate;
    j["start_frame"] = marks.seg_start[i];
    j["end_frame"] = marks.seg_end[i];
    j["complete"] = !cut;
    j["bytes"] = hex;
    j["framing"] = tw_tapegen_framing_name(seg.framing);
    j["dummy"] = seg.dummy;
    // Where each bit sent of the block begins, and where the last one ends
    // (fractional samples): the true bit timing.
    nlohmann::ordered_json edges = nlohmann::ordered_json::array();
    // A cut block has fewer bits in the marks than its bytes call for. The inner min keeps the
    // unsigned subtraction from going below 0.
    const size_t sent = std::min(marks.bit_start.size() - std::min(marks.bit_start.size(), bit),
                                 per_byte * b.size());
    for (size_t k = bit; k < bit + sent; ++k)
      edges.push_back(std::round(marks.bit_start[k] * 1e3) / 1e3);
    // One edge more than there are bits, so that each bit has both a beginning and an end. Values
    // are rounded to a thousandth of a sample.
    if (sent > 0) edges.push_back(std::round(marks.bit_end[bit + sent - 1] * 1e3) / 1e3);
    bit += sent;
    j["bit_edges"] = std::move(edges);
    blocks.push_back(std::move(j));
  }
  nlohmann::ordered_json t;
  t["rate"] = spec.rate;
  t["frames"] = marks.frames;
  t["channels"] = tw_tapegen_channels(spec);
  t["blocks"] = std::move(blocks);
  t["cycles"] = std::move(cycles);
  return t.dump(1) + "\n";
}

// ---- libsndfile output ----

namespace {

// Lets libsndfile treat a vector as a file through the callbacks below. The vector belongs to the
// caller, and pos is the place of the next read or write.
struct mem_file {
  std::vector<uint8_t>* buf;
  sf_count_t pos;
};

sf_count_t sfcb_mem_len(void* user) {
  return static_cast<sf_count_t>(static_cast<mem_file*>(user)->buf->size());
}
sf_count_t sfcb_mem_seek(sf_count_t off, int whence, void* user) {
  auto* f = static_cast<mem_file*>(user);
  sf_count_t base = whence == SEEK_SET   ? 0
                    : whence == SEEK_CUR ? f->pos
                                         : static_cast<sf_count_t>(f->buf->size());
  sf_count_t p = base + off;
  // A position before the start is refused and pos stays as it was. One past the end is allowed;
  // the next write then fills the gap with zeros.
  if (p < 0) return -1;
  f->pos = p;
  return p;
}
sf_count_t sfcb_mem_read(void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<mem_file*>(user);
  sf_count_t size = static_cast<sf_count_t>(f->buf->size());
  if (f->pos >= size) return 0;
  sf_count_t n = std::min(count, size - f->pos);
  std::memcpy(ptr, f->buf->data() + f->pos, static_cast<size_t>(n));
  f->pos += n;
  return n;
}
sf_count_t sfcb_mem_write(const void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<mem_file*>(user);
  size_t end = static_cast<size_t>(f->pos + count);
  // Grows the buffer but does not shrink it, because libsndfile goes back to rewrite the header
  // over bytes already there.
  if (end > f->buf->size()) f->buf->resize(end);
  std::memcpy(f->buf->data() + f->pos, ptr, static_cast<size_t>(count));
  f->pos += count;
  return count;
}
sf_count_t sfcb_mem_tell(void* user) { return static_cast<mem_file*>(user)->pos; }

int sf_format_of(tw_tape_format format) {
  switch (format) {
    case tw_tape_format::wav_float: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    case tw_tape_format::flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case tw_tape_format::wav16: break;
  }
  // Reached for wav16, and the fallback for values outside the enum.
  return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

// Returns 1 so that callers can report and leave in one statement; err may be null.
int fail(std::string* err, const std::string& what) {
  if (err) *err = what;
  return 1;
}

// Takes over sf and closes it on every path, so callers must not use it afterwards. channels has
// to be at least 1, which both callers check before they open anything.
int write_frames(SNDFILE* sf, const std::vector<float>& samples, int channels, std::string* err) {
  // Full-scale floats map to full-scale integers without wrap-around.
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
  sf_count_t done = sf_writef_float(sf, samples.data(), frames);
  // Copied before sf_close, as the handle cannot be asked afterwards.
  std::string msg = sf_strerror(sf);
  int rc = sf_close(sf);
  if (done != frames) return fail(err, "short write: " + msg);
  // Closing completes the header, so a failure here counts as a failed write even if all frames
  // went out.
  if (rc != 0) return fail(err, "close failed");
  return 0;
}

}  // namespace

int tw_tapegen_encode_memory_sf(const std::vector<float>& samples, int channels, int rate,
                                int sf_format, std::vector<uint8_t>* out, std::string* err) {
  out->clear();
  if (channels < 1) return fail(err, "no channels");
  // The local f must outlive the handle, which it does, as write_frames closes the handle before
  // this function returns.
  mem_file f{out, 0};
  SF_VIRTUAL_IO io{sfcb_mem_len, sfcb_mem_seek, sfcb_mem_read, sfcb_mem_write, sfcb_mem_tell};
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = sf_format;
  SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &f);
  // With no handle to ask, a null gives libsndfile's error from the failed open.
  if (!sf) return fail(err, sf_strerror(nullptr));
  return write_frames(sf, samples, channels, err);
}

int tw_tapegen_encode_file_sf(const std::vector<float>& samples, int channels, int rate,
                              int sf_format, const std::string& path, std::string* err) {
  if (channels < 1) return fail(err, "no channels");
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = sf_format;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!sf) return fail(err, path + ": " + sf_strerror(nullptr));
  return write_frames(sf, samples, channels, err);
}

int tw_tapegen_encode_memory(const std::vector<float>& samples, int channels, int rate,
                             tw_tape_format format, std::vector<uint8_t>* out, std::string* err) {
  return tw_tapegen_encode_memory_sf(samples, channels, rate, sf_format_of(format), out, err);
}

int tw_tapegen_encode_file(const std::vector<float>& samples, int channels, int rate,
                           tw_tape_format format, const std::string& path, std::string* err) {
  return tw_tapegen_encode_file_sf(samples, channels, rate, sf_format_of(format), path, err);
}

namespace {

int spec_sf_format(const tw_tape_spec& spec) {
  // A nonzero libsndfile format in the spec overrides its simpler format choice.
  return spec.sf_format != 0 ? spec.sf_format : sf_format_of(spec.format);
}

}  // namespace

int tw_tapegen_write_memory(const tw_tape_spec& spec, std::vector<uint8_t>* out, std::string* err) {
  return tw_tapegen_encode_memory_sf(tw_tapegen_render(spec), tw_tapegen_channels(spec), spec.rate,
                                     spec_sf_format(spec), out, err);
}

int tw_tapegen_write_file(const tw_tape_spec& spec, const std::string& path, std::string* err) {
  return tw_tapegen_encode_file_sf(tw_tapegen_render(spec), tw_tapegen_channels(spec), spec.rate,
                                   spec_sf_format(spec), path, err);
}

// Writes each bit as two equal characters, so an 8N1 byte takes 20: 2A becomes
// 00001100110011000011, with start bit, data lowest bit first and stop bit.
std::string tw_tapegen_atoms_of(const std::vector<uint8_t>& bytes) {
  std::string s;
  s.reserve(bytes.size() * 20);
  for (uint8_t b : bytes) {
    s += "00";
    for (int k = 0; k < 8; ++k) s += (b >> k) & 1 ? "11" : "00";
    s += "11";
  }
  return s;
}

// ---- Cassette file format ----

uint16_t tw_tapegen_crc16(const uint8_t* data, size_t len) {
  // Starts at 0, so empty input gives 0. Bits enter from the top: the single byte 01 is shifted up
  // to 8000, and the last step turns it into 1021.
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

namespace {

// Lowest byte first: 3000 hex in four bytes is 00 30 00 00.
void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Covers the bytes from `from` to the present end, so it must be called right after the last of
// them is added. Unlike the header fields, the CRC goes high byte first.
void put_crc(std::vector<uint8_t>& v, size_t from) {
  uint16_t crc = tw_tapegen_crc16(v.data() + from, v.size() - from);
  v.push_back(static_cast<uint8_t>(crc >> 8));
  v.push_back(static_cast<uint8_t>(crc & 0xFF));
}

}  // namespace

std::vector<std::vector<uint8_t>> tw_tapegen_cassette_blocks(const tw_tape_file& file) {
  std::vector<std::vector<uint8_t>> blocks;
  const size_t total = file.data.size();
  // Rounded up: 256 bytes make one block, 257 make two. An empty file still gets one block, so
  // that its name and addresses are on the tape.
  const size_t count = total == 0 ? 1 : (total + 255) / 256;
  for (size_t b = 0; b < count; ++b) {
    size_t off = b * 256;
    size_t len = std::min<size_t>(256, total - off);
    std::vector<uint8_t> v;
    v.push_back(0x2A);
    // The header CRC begins behind the sync byte.
    size_t head = v.size();
    for (char c : file.name) v.push_back(static_cast<uint8_t>(c));
    v.push_back(0x00);
    put_le(v, file.load_addr, 4);
    put_le(v, file.exec_addr, 4);
    put_le(v, static_cast<uint32_t>(b), 2);
    put_le(v, static_cast<uint32_t>(len), 2);
    // The flag 80 hex is set on the last block alone.
    v.push_back(b + 1 == count ? 0x80 : 0x00);
    put_le(v, file.next_addr, 4);
    put_crc(v, head);
    // An empty block ends after its header CRC, without data or a second CRC.
    if (len > 0) {
      size_t data_at = v.size();
      v.insert(v.end(), file.data.begin() + static_cast<std::ptrdiff_t>(off),
               file.data.begin() + static_cast<std::ptrdiff_t>(off + len));
      put_crc(v, data_at);
    }
    blocks.push_back(std::move(v));
  }
  return blocks;
}

std::vector<tw_tape_segment> tw_tapegen_raw_blocks(const std::vector<std::vector<uint8_t>>& blocks,
                                                   const tw_cassette_opts& opts) {
  std::vector<tw_tape_segment> segs;
  for (size_t i = 0; i < blocks.size(); ++i) {
    segs.push_back(tw_seg_leader(i == 0 ? opts.first_leader : opts.block_leader));
    segs.push_back(tw_seg_data(blocks[i]));
  }
  // The closing leader is left out when there are no blocks or its length is 0.
  if (!blocks.empty() && opts.trail_leader > 0.0) segs.push_back(tw_seg_leader(opts.trail_leader));
  return segs;
}

std::vector<tw_tape_segment> tw_tapegen_cassette(const std::vector<tw_tape_file>& files,
                                                 const tw_cassette_opts& opts) {
  std::vector<tw_tape_segment> segs;
  for (size_t i = 0; i < files.size(); ++i) {
    // Silence goes between files, not before the first or after the last. Each file then begins
    // again with the long first leader.
    if (i > 0 && opts.gap_silence > 0.0)
      segs.push_back(tw_seg_silence(opts.gap_silence, opts.gap_hiss));
    std::vector<tw_tape_segment> f =
        tw_tapegen_raw_blocks(tw_tapegen_cassette_blocks(files[i]), opts);
    segs.insert(segs.end(), f.begin(), f.end());
  }
  return segs;
}

// ---- Demo tape ----

std::vector<tw_tape_file> tw_tapegen_demo_files() {
  static const char kProgram[] =
      "10 REM TARNWICK DEMO\r"
      "20 FOR I=1 TO 10\r"
      "30 PRINT \"HELLO FROM THE TAPE \";I\r"
      "40 NEXT I\r"
      "50 END\r";
  tw_tape_file prog;
  prog.name = "DEMO";
  prog.load_addr = 0xFFFF1900;
  prog.exec_addr = 0xFFFF8023;
  // The - 1 drops the string's terminating 0, which is not part of the program.
  prog.data.assign(kProgram, kProgram + sizeof kProgram - 1);

  tw_tape_file data;
  data.name = "TABLE";
  data.load_addr = 0x00003000;
  data.exec_addr = 0x00003000;
  // 280 bytes make two blocks, of 256 and 24. As 37 is odd, the first 256 run through each byte
  // value once.
  for (int i = 0; i < 280; ++i) data.data.push_back(static_cast<uint8_t>((i * 37 + 11) & 0xFF));
  return {prog, data};
}

// Its two files lie between short hissing silences, with another one between the files; the hiss
// level set here is what makes them audible.
tw_tape_spec tw_tapegen_demo_spec() {
  tw_tape_spec spec;
  spec.rate = 44100;
  spec.noise = 0.01;
  spec.hiss = 0.01;
  spec.seed = 2025;
  tw_cassette_opts opts;
  opts.first_leader = 1.0;
  opts.block_leader = 0.5;
  opts.trail_leader = 0.3;
  opts.gap_silence = 0.5;
  opts.gap_hiss = true;
  spec.segments.push_back(tw_seg_silence(0.2, true));
  std::vector<tw_tape_segment> body = tw_tapegen_cassette(tw_tapegen_demo_files(), opts);
  spec.segments.insert(spec.segments.end(), body.begin(), body.end());
  spec.segments.push_back(tw_seg_silence(0.2, true));
  return spec;
}
