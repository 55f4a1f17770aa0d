#include "rescue/stretches.h"

#include <algorithm>
#include <cmath>

#include "rescue/candidates.h"
#include "tape/blocks.h"
#include "tape/framing.h"

namespace {

struct framing {
  int data;
  char parity;
  int stop;
  int checks;  // bits of every frame that must come out one way
  int bits() const { return 1 + data + (parity != 'N') + stop; }
};

// Every framing a loader is known to use. 7N2 is left out: it sounds as
// 8N1 with the top bit set, and 8N1 is the standard.
constexpr framing kFramings[] = {
    {8, 'N', 1, 0}, {7, 'N', 1, 0}, {7, 'E', 1, 1}, {7, 'O', 1, 1}, {8, 'N', 2, 1}, {8, 'E', 1, 1},
    {8, 'O', 1, 1}, {7, 'E', 2, 2}, {7, 'O', 2, 2}, {8, 'E', 2, 2}, {8, 'O', 2, 2},
};

// A framing more checked than another is told from it only by this many
// checks that happened to pass (one chance in 2^16 of a false fit).
constexpr int kEvidenceBits = 16;

// Frames bits v[a..b) with f, start bits where 0-bits follow idle 1-bits,
// every start to the end; false on a stop or parity bit that is wrong, or
// a frame cut short (unless `cut`: the piece ends in silence). *idle:
// 1-bits between frames.
bool frame_with(const std::vector<uint8_t>& v, size_t a, size_t b, const framing& f,
                std::vector<uint8_t>* bytes, size_t* idle, bool cut) {
  bytes->clear();
  *idle = 0;
  const auto len = static_cast<size_t>(f.bits());
  size_t i = a;
  for (;;) {
    size_t ones = 0;
    while (i < b && v[i]) ++i, ++ones;
    if (i >= b) return true;
    if (!bytes->empty()) *idle += ones;
    if (i + len > b) return cut;
    unsigned value = 0, count = 0;
    for (int k = 0; k < f.data; ++k) {
      value |= static_cast<unsigned>(v[i + 1 + static_cast<size_t>(k)]) << k;
      count += v[i + 1 + static_cast<size_t>(k)];
    }
    size_t p = i + 1 + static_cast<size_t>(f.data);
    if (f.parity == 'E' && v[p++] != (count & 1)) return false;
    if (f.parity == 'O' && v[p++] == (count & 1)) return false;
    for (int s = 0; s < f.stop; ++s)
      if (!v[p + static_cast<size_t>(s)]) return false;
    bytes->push_back(static_cast<uint8_t>(value));
    i += len;
  }
}

// Bytes framed 8N1 the way the demodulator does off a block's grid: a
// start bit wherever a 0-bit's frame ends in a 1-bit.
std::vector<uint8_t> loose_8n1(const std::vector<uint8_t>& v, size_t a, size_t b) {
  std::vector<uint8_t> out;
  for (size_t i = a; i + 10 <= b;) {
    if (v[i] || !v[i + 9]) {
      ++i;
      continue;
    }
    uint8_t x = 0;
    for (int k = 0; k < 8; ++k) x |= static_cast<uint8_t>(v[i + 1 + static_cast<size_t>(k)] << k);
    out.push_back(x);
    i += 10;
  }
  return out;
}

// A block's sync byte and name among the first bytes: the block layer's
// (damaged or not), not a stretch.
bool looks_like_block(const std::vector<uint8_t>& bytes) {
  for (size_t k = 0; k < bytes.size() && k < 24; ++k)
    if (bytes[k] == TW_TAPE_SYNC_BYTE &&
        tw_tape_parse_header(bytes.data() + k, bytes.size() - k).header_len > 0)
      return true;
  return false;
}

struct found {
  bool ok = false;
  uint8_t frame = 0;
  std::vector<uint8_t> bytes;
  std::string doubt;
};

// The one framing that fits v[a..b): the fewest idle bits between frames,
// then the most checks; a rival as checked that frames other bytes, or
// one less checked that too few checks tell apart, leaves it in doubt.
found frame_stretch(const std::vector<uint8_t>& v, size_t a, size_t b, bool slow, bool cut) {
  struct fit {
    const framing* f;
    std::vector<uint8_t> bytes;
    size_t idle;
  };
  std::vector<fit> fits;
  for (const framing& f : kFramings) {
    fit x{&f, {}, 0};
    if (frame_with(v, a, b, f, &x.bytes, &x.idle, cut) && !x.bytes.empty()) fits.push_back(x);
  }
  found out;
  if (fits.empty()) {
    out.doubt = "no framing fits";
    return out;
  }
  std::stable_sort(fits.begin(), fits.end(), [](const fit& x, const fit& y) {
    return x.idle != y.idle ? x.idle < y.idle : x.f->checks > y.f->checks;
  });
  const fit& best = fits[0];
  const std::vector<fit> same_idle = [&] {
    std::vector<fit> s;
    for (const fit& x : fits)
      if (x.idle == best.idle) s.push_back(x);
    return s;
  }();
  // 8N1 is what a machine writes unless a loader says otherwise: a more
  // checked framing takes its place only on enough evidence.
  const fit* pick = &best;
  bool standard = false;
  for (const fit& x : same_idle)
    if (x.f->data == 8 && x.f->parity == 'N' && x.f->stop == 1 &&
        static_cast<int>(best.bytes.size()) * best.f->checks < kEvidenceBits)
      pick = &x, standard = true;
  out.ok = true;
  out.frame = tw_tape_frame_code(pick->f->data, pick->f->parity, pick->f->stop, slow);
  out.bytes = pick->bytes;
  for (const fit& x : same_idle) {
    if (standard) break;
    if (&x == pick || x.bytes == pick->bytes) continue;
    const int told = static_cast<int>(pick->bytes.size()) * std::abs(pick->f->checks - x.f->checks);
    if (x.f->checks == pick->f->checks || (pick->f->checks > 0 && told < kEvidenceBits)) {
      out.doubt = "framed as " + tw_tape_frame_text(out.frame).substr(0, 3) + " or " +
                  tw_tape_frame_text(tw_tape_frame_code(x.f->data, x.f->parity, x.f->stop, slow))
                      .substr(0, 3);
      break;
    }
  }
  return out;
}

// 300 baud: every run of equal bits four bit times long, or a multiple
// (a 0-bit four cycles of 1200 Hz, a 1-bit eight of 2400 Hz).
bool slow_runs(const std::vector<uint8_t>& v, size_t a, size_t b) {
  if (b - a < 40) return false;
  size_t run = 1;
  for (size_t i = a + 1; i < b; ++i) {
    if (v[i] == v[i - 1]) {
      ++run;
      continue;
    }
    if (run % 4) return false;
    run = 1;
  }
  return true;
}

// A stretch read less surely than this share of the carriers around it
// is the noise of a gap (measured: noise a third or less, data as sure as
// the carrier).
constexpr float kNoiseShare = 0.5f;

float median_llr(const std::vector<tw_demod_bit_t>& bits, size_t a, size_t b) {
  std::vector<float> m;
  for (size_t i = a; i < b; ++i) m.push_back(std::fabs(bits[i].llr));
  if (m.empty()) return 0.0f;
  std::nth_element(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(m.size() / 2), m.end());
  return m[m.size() / 2];
}

}  // namespace

void tr_stretches_of_bits(const std::vector<tw_demod_bit_t>& bits, tr_pass_run* run) {
  const double rate = run->stream.rate > 0 ? run->stream.rate : 1.0;
  const double shift = static_cast<double>(run->first);
  const size_t n = bits.size();
  // Silence: a stretch of time with no bits (the bit grid itself may jump
  // by half a bit where it takes up a new phase).
  auto gap_before = [&](size_t i) {
    return i > 0 && bits[i].start - (bits[i - 1].start + bits[i - 1].len) > 2.0 * bits[i].len;
  };
  // Carriers: runs of 1-bits at least TR_STRETCH_CARRIER_BITS long with no
  // silence inside, as [from, to).
  // Hiss in a gap can read as long runs of 1-bits, though far less surely
  // than the tape's own carrier (the median bit of the run).
  const float level = median_llr(bits, 0, n);
  std::vector<std::pair<size_t, size_t>> carriers;
  for (size_t i = 0; i < n;) {
    if (bits[i].llr <= 0.0f) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && bits[j].llr > 0.0f && !gap_before(j)) ++j;
    if (j - i >= static_cast<size_t>(TR_STRETCH_CARRIER_BITS) &&
        median_llr(bits, i, j) >= kNoiseShare * level)
      carriers.emplace_back(i, j);
    i = j;
  }
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = bits[i].llr > 0.0f;
  for (size_t k = 0; k + 1 < carriers.size(); ++k) {
    const size_t a = carriers[k].second, b = carriers[k + 1].first;
    // A lone 0-bit in a carrier (it would frame as FF) is a glitch.
    if (b <= a + 1) continue;
    // The noise of a gap between two carriers frames as bits too, but far
    // less surely than the carriers around it: no stretch.
    const float sure_carrier =
        std::min(median_llr(bits, carriers[k].first, carriers[k].second),
                 median_llr(bits, carriers[k + 1].first, carriers[k + 1].second));
    // Silence inside: the gap between two files, unless data lies beside it
    // (a stretch a dropout broke, said to be so).
    bool silent = false, data = false;
    size_t first_cut = b;
    for (size_t i = a, from = a; i <= b; ++i) {
      if (i < b && !gap_before(i)) continue;
      silent = silent || i < b;
      first_cut = std::min(first_cut, i);
      bool zero = false;
      for (size_t q = from; q < i && !zero; ++q) zero = !v[q];
      data = data ||
             (i - from >= 20 && zero && median_llr(bits, from, i) >= kNoiseShare * sure_carrier);
      from = i;
    }
    if (!silent && median_llr(bits, a, b) < kNoiseShare * sure_carrier) continue;
    if (silent && !data) continue;
    // The 1-bits of the last frame after its last 0-bit lie in the carrier after it.
    const size_t tail = std::min(carriers[k + 1].second, b + 12);
    if (looks_like_block(loose_8n1(v, a, tail))) continue;
    tr_stretch s;
    s.recording = run->recording;
    s.start = (bits[a].start + shift) / rate;
    s.end = (bits[b - 1].start + bits[b - 1].len + shift) / rate;
    const bool own =
        run->own_end <= run->own_start || (s.start >= run->own_start && s.start < run->own_end);
    if (!own) continue;
    s.carrier_before = 2.0 * static_cast<double>(carriers[k].second - carriers[k].first);
    s.carrier_after = 2.0 * static_cast<double>(carriers[k + 1].second - b);
    if (silent) {
      // Its framing from the bits before the silence, and about its length,
      // for the report.
      found f;
      for (size_t skip = 0; skip < 3 && !f.ok && a + skip < first_cut; ++skip)
        f = frame_stretch(v, a + skip, first_cut, false, true);
      s.frame = f.ok && f.doubt.empty() ? f.frame : 0;
      uint8_t probe[12];
      s.bytes.assign((b - a) / static_cast<size_t>(tw_tape_frame_bits(s.frame, 0, probe)), 0);
      s.doubt = "broken by silence";
      run->stretches.push_back(std::move(s));
      continue;
    }
    // Each bit's confidence; at 300 baud a bit is four of the grid's.
    const bool slow = slow_runs(v, a, b);
    std::vector<uint8_t> w;
    std::vector<float> conf;
    size_t wa = 0, wb = 0;
    if (slow) {
      for (size_t i = a; i + 4 <= std::min(carriers[k + 1].second, b + 48); i += 4) {
        float sum = 0;
        for (size_t q = i; q < i + 4; ++q) sum += bits[q].llr;
        w.push_back(sum > 0.0f);
        if (i < b) conf.push_back(std::fabs(sum));
      }
      wb = (b - a) / 4;
    } else {
      for (size_t i = a; i < tail; ++i) {
        w.push_back(v[i]);
        if (i < b) conf.push_back(std::fabs(bits[i].llr));
      }
      wb = b - a;
    }
    // The last frame's 1-bits after its last 0-bit (data, parity, stop
    // bits) lie in the carrier after it.
    const size_t stop_room = std::min<size_t>(w.size() - wb, 12);
    // The bit grid may split the first bit of a stretch where it takes up
    // the new phase: a framing may start a bit or two late.
    found f;
    for (size_t skip = 0; skip < 3 && !f.ok && wa + skip < wb; ++skip)
      f = frame_stretch(w, wa + skip, wb + stop_room, slow, false);
    s.frame = f.frame;
    s.bytes = std::move(f.bytes);
    s.doubt = f.doubt;
    // A bit read less than half as surely as the median bit of its
    // stretch is in doubt (the repair's rule).
    std::vector<float> sorted = conf;
    std::nth_element(sorted.begin(),
                     sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const float median = sorted[sorted.size() / 2];
    size_t weak = 0;
    for (float c : conf) weak += c < 0.5f * median || c == 0.0f;
    if (weak && s.doubt.empty())
      s.doubt = std::to_string(weak) + (weak == 1 ? " bit" : " bits") + " in doubt";
    s.sure = f.ok && s.doubt.empty();
    if (!f.ok && s.bytes.empty()) s.bytes.assign((b - a) / 10, 0);  // its length, for the report
    // A few bytes inside a carrier are a dummy byte only when every bit is
    // as sure as the carrier; otherwise they are a click, hiss or the
    // print-through of a neighbouring turn (as a stray stretch shorter
    // than a block is noise to the block finder).
    if (s.bytes.size() < TR_CANDIDATE_MIN_BYTES) {
      const float floor = kNoiseShare * sure_carrier * (slow ? 4.0f : 1.0f);
      bool clear = s.sure;
      for (float c : conf) clear = clear && c >= floor;
      if (!clear) continue;
    }
    run->stretches.push_back(std::move(s));
  }
}

void tr_stretches_of_image(const tw_tape_image_t& image, tr_pass_run* run) {
  if (image.format == tw_tape_image_format::uef) {
    tr_stretches_of_stream(run);
    return;
  }
  // The atoms paired into hard bits, as the image's framing pairs them;
  // silence leaves a hole in the positions.
  std::vector<tw_demod_bit_t> bits;
  for (const tw_tape_run_t& r : image.runs) {
    if (r.kind == TW_TAPE_RUN_GAP || r.count < 2) continue;
    const double step = (r.end - r.start) / static_cast<double>(r.count);
    const bool one = r.kind == TW_TAPE_RUN_ONE;
    for (int64_t i = 0; i + 1 < r.count; i += 2)
      bits.push_back({r.start + static_cast<double>(i) * step, 2 * step,
                      one ? TW_TAPE_HARD_LLR : -TW_TAPE_HARD_LLR});
  }
  tr_stretches_of_bits(bits, run);
}

void tr_stretches_of_stream(tr_pass_run* run) {
  tw_tape_stream_t stream = run->stream;
  tw_tape_blocks_t blocks;
  tw_tape_parse_blocks(&stream, &blocks);
  const std::vector<tw_tape_event_t>& ev = stream.events;
  const double rate = stream.rate > 0 ? stream.rate : 1.0;
  for (size_t i = 0; i < ev.size();) {
    if (ev[i].kind != TW_TAPE_BYTE || ev[i].block >= 0) {
      ++i;
      continue;
    }
    size_t j = i;
    tr_stretch s;
    s.recording = run->recording;
    s.frame = ev[i].frame;
    while (j < ev.size() && ev[j].kind == TW_TAPE_BYTE && ev[j].block < 0 && ev[j].frame == s.frame)
      s.bytes.push_back(ev[j++].value);
    s.start = ev[i].start / rate;
    s.end = ev[j - 1].end / rate;
    if (i > 0 && ev[i - 1].kind == TW_TAPE_CARRIER)
      s.carrier_before = static_cast<double>(ev[i - 1].cycles);
    if (j < ev.size() && ev[j].kind == TW_TAPE_CARRIER)
      s.carrier_after = static_cast<double>(ev[j].cycles);
    s.sure = true;
    run->stretches.push_back(std::move(s));
    i = j;
  }
}

double tr_first_clock(const tr_result& r, int rec, double seconds) {
  const auto at = static_cast<size_t>(rec);
  return at < r.clock_offset.size() ? seconds - r.clock_offset[at] : seconds;
}

void tr_gather_stretches(tr_result* r) {
  // Each recording's clock against the first's: the median of the offsets
  // between copies of one block whose sync byte both read.
  const size_t recs = r->recordings.size();
  r->clock_offset.assign(recs, 0.0);
  std::vector<std::vector<double>> offsets(recs);
  for (const tr_block& b : r->blocks) {
    double first = NAN;
    for (int ci : b.candidates) {
      const tr_candidate& c = r->candidates[static_cast<size_t>(ci)];
      if (c.offset == 0 && c.recording == 0) first = c.start;
    }
    if (std::isnan(first)) continue;
    for (int ci : b.candidates) {
      const tr_candidate& c = r->candidates[static_cast<size_t>(ci)];
      if (c.offset == 0 && c.recording > 0 && static_cast<size_t>(c.recording) < recs)
        offsets[static_cast<size_t>(c.recording)].push_back(c.start - first);
    }
  }
  for (size_t k = 1; k < recs; ++k)
    if (!offsets[k].empty()) {
      std::vector<double>& o = offsets[k];
      std::nth_element(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(o.size() / 2), o.end());
      r->clock_offset[k] = o[o.size() / 2];
    }

  // Where a block was read, its bytes are the block's.
  std::vector<tr_stretch> all;
  for (const tr_pass_run& run : r->runs)
    for (const tr_stretch& s : run.stretches) {
      bool taken = false;
      for (const tr_block& b : r->blocks)
        for (int ci : b.candidates) {
          const tr_candidate& c = r->candidates[static_cast<size_t>(ci)];
          taken = taken || (c.recording == run.recording && c.start < s.end && s.start < c.end);
        }
      if (taken) continue;
      all.push_back(s);
      all.back().recording = run.recording;
      all.back().time = tr_first_clock(*r, run.recording, s.start);
    }
  std::stable_sort(all.begin(), all.end(), [](const tr_stretch& a, const tr_stretch& b) {
    return a.recording != b.recording ? a.recording < b.recording : a.start < b.start;
  });

  // Unplaced damaged data inside a stretch was the stretch, framed 8N1.
  constexpr double SLACK_S = 0.2;
  std::erase_if(r->unplaced, [&](const tr_unplaced& u) {
    for (const tr_stretch& s : all)
      if (s.recording == u.recording && u.time >= s.start - SLACK_S && u.time <= s.end + SLACK_S)
        return true;
    return false;
  });

  // One stretch per place: a copy from another recording at the same time
  // (after the offset) confirms it, stands in for an unsure one, or, read
  // differently, makes it unsure.
  constexpr double SAME_PLACE_S = 0.5;
  r->stretches.clear();
  for (tr_stretch& s : all) {
    tr_stretch* same = nullptr;
    for (tr_stretch& t : r->stretches)
      if (t.recording != s.recording && std::fabs(t.time - s.time) < SAME_PLACE_S) same = &t;
    if (!same) {
      r->stretches.push_back(std::move(s));
      continue;
    }
    if (s.sure && same->sure && (s.bytes != same->bytes || s.frame != same->frame)) {
      same->sure = false;
      same->doubt = "read differently in recordings " + std::to_string(same->recording + 1) +
                    " and " + std::to_string(s.recording + 1);
    } else if (s.sure && !same->sure && same->doubt.compare(0, 4, "read") != 0) {
      const double t = same->time;
      *same = std::move(s);
      same->time = t;
    }
  }
  std::stable_sort(r->stretches.begin(), r->stretches.end(),
                   [](const tr_stretch& a, const tr_stretch& b) { return a.time < b.time; });
}
