#include "tapemap/from_tape.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tape/image.h"
#include "tapemap/track.h"

namespace {

uint8_t span_kind(uint8_t event_kind) {
  switch (event_kind) {
    case TW_TAPE_CARRIER: return TW_TAPEMAP_LEADER;
    case TW_TAPE_GAP: return TW_TAPEMAP_SILENCE;
    default: return TW_TAPEMAP_DATA;
  }
}

void add_spans(const tw_tape_stream_t& s, tw_tapemap_t* m) {
  const double r = s.rate;
  for (const tw_tape_event_t& e : s.events) {
    uint8_t kind = span_kind(e.kind);
    if (!m->spans.empty() && m->spans.back().kind == kind) {
      m->spans.back().end = std::max(m->spans.back().end, e.end / r);
    } else {
      m->spans.push_back({e.start / r, e.end / r, kind});
    }
  }
}

// A byte is ten bits of two atoms each, carrier one atom a cycle: the
// time they took against the nominal time is the tape speed there.
void add_speed(const tw_tape_stream_t& s, tw_tapemap_t* m) {
  const double r = s.rate;
  std::vector<tw_tapemap_speed_sample_t> samples;
  for (const tw_tape_event_t& e : s.events) {
    double atoms = e.kind == TW_TAPE_BYTE ? 20.0 : e.kind == TW_TAPE_CARRIER ? static_cast<double>(e.cycles) : 0.0;
    double len = (e.end - e.start) / r;
    if (atoms <= 0.0 || !(len > 0.0)) continue;
    double speed = atoms / TW_TAPE_F1 / len;
    // Where an image has a hole, the runs of one kind on both sides are
    // joined: that carrier, and a stop bit taken from it, look far too
    // slow. Nothing that far off is a measurement.
    if (std::fabs(speed - 1.0) > TW_TAPEMAP_SPEED_OFF_MAX) continue;
    samples.push_back({(e.start + e.end) / 2 / r, speed, len});
  }
  // Half a second shows wow; a long tape keeps to some 20000 points.
  tw_tapemap_speed_track(samples, std::max(0.5, m->duration / 20000.0), &m->speed);
}

std::string cut_note(const tw_tape_block_t& b) {
  if (!b.header_complete) return "header cut short";
  if (b.truncated()) {
    char note[80];
    std::snprintf(note, sizeof note, "data cut short: %zu of %u bytes with CRC", b.data.size() + b.data_crc_bytes,
                  b.length + 2u);
    return note;
  }
  return "";
}

tw_tapemap_block_t block_tile(const tw_tape_stream_t& s, const tw_tape_block_t& b, const char* pass) {
  const double r = s.rate;
  tw_tapemap_block_t t;
  t.time = b.start / r;
  t.end = t.time;
  if (!b.events.empty() && static_cast<size_t>(b.events.back()) < s.events.size())
    t.end = s.events[static_cast<size_t>(b.events.back())].end / r;
  t.name = b.name;
  t.number = b.header_ok ? b.number : b.slot;
  t.number_guessed = !b.header_ok;
  t.length = b.length;
  t.load = b.load;
  t.exec = b.exec;
  t.flags = b.flags;
  t.header_crc = !b.header_complete ? TW_TAPEMAP_CRC_NONE : b.header_ok ? TW_TAPEMAP_CRC_OK : TW_TAPEMAP_CRC_BAD;
  t.data_crc = b.data_crc == tw_tape_crc::ok    ? TW_TAPEMAP_CRC_OK
               : b.data_crc == tw_tape_crc::bad ? TW_TAPEMAP_CRC_BAD
                                                : TW_TAPEMAP_CRC_NONE;
  t.state = b.good() ? TW_TAPEMAP_GOOD : TW_TAPEMAP_BAD;
  t.file = b.file;
  t.note = cut_note(b);
  t.sources.push_back({pass, 0, t.time});
  return t;
}

// A missing block is placed where its number puts it: one block pitch
// (the time from one block of the file to the next, measured on the ones
// found) after the block found before it, or before the one after it,
// and kept between the two.
void add_missing(const tw_tape_blocks_t& found, const tw_tapemap_t& tiles, int file_index,
                 std::vector<tw_tapemap_block_t>* out) {
  const tw_tape_file_t& f = found.files[static_cast<size_t>(file_index)];
  if (f.missing.empty()) return;
  auto slot = [&](int bi) { return static_cast<double>(found.blocks[static_cast<size_t>(bi)].slot); };
  auto tile = [&](int bi) -> const tw_tapemap_block_t& { return tiles.blocks[static_cast<size_t>(bi)]; };
  // A full block: sync, name, terminator, fields, CRCs and 256 data bytes.
  const double full = static_cast<double>(1 + f.name.size() + 1 + TW_TAPE_FIELDS_LEN + 2 + 256 + 2) * 10 / TW_TAPE_F0;
  std::vector<double> pitches;
  for (size_t k = 1; k < f.blocks.size(); ++k) {
    double dn = slot(f.blocks[k]) - slot(f.blocks[k - 1]);
    if (dn > 0) pitches.push_back((tile(f.blocks[k]).time - tile(f.blocks[k - 1]).time) / dn);
  }
  double pitch = full + 0.6;
  if (!pitches.empty()) {
    std::nth_element(pitches.begin(), pitches.begin() + static_cast<long>(pitches.size() / 2), pitches.end());
    pitch = std::max(pitches[pitches.size() / 2], 0.01);
  }
  const double len = std::min(full, 0.9 * pitch);
  uint32_t made = 0;
  for (const auto& [lo, hi] : f.missing) {
    int before = -1, after = -1;
    for (int bi : f.blocks) {
      if (slot(bi) < lo && (before < 0 || slot(bi) > slot(before))) before = bi;
      if (slot(bi) > hi && (after < 0 || slot(bi) < slot(after))) after = bi;
    }
    const double count = static_cast<double>(hi) - lo + 1;
    for (uint32_t n = lo; n <= hi && made < TW_TAPEMAP_MISSING_TILES_MAX; ++n, ++made) {
      double t = before >= 0 ? tile(before).time + (n - slot(before)) * pitch
                 : after >= 0 ? tile(after).time - (slot(after) - n) * pitch
                              : 0.0;
      double dur = len;
      if (before >= 0 && after >= 0) {
        // The gap between the neighbours is what there is: shared out
        // evenly where the blocks do not fit it at their length.
        const double from = tile(before).end, to = std::max(from, tile(after).time);
        if (to - from < count * len) {
          dur = (to - from) / count;
          t = from + (n - lo) * dur;
        } else {
          t = std::clamp(t, from + (n - lo) * len, to - (hi - n + 1) * len);
        }
      }
      tw_tapemap_block_t m;
      m.time = std::max(0.0, t);
      m.end = m.time + dur;
      m.name = f.name;
      m.number = n;
      m.load = f.load;
      m.exec = f.exec;
      m.state = TW_TAPEMAP_MISSING;
      m.file = file_index;
      out->push_back(m);
    }
  }
}

void add_files(const tw_tape_blocks_t& found, tw_tapemap_t* m) {
  for (const tw_tape_file_t& f : found.files) {
    tw_tapemap_file_t t;
    t.name = f.name;
    t.load = f.load;
    t.exec = f.exec;
    t.blocks = static_cast<uint32_t>(f.blocks.size());
    t.bytes = f.bytes;
    t.complete = f.complete;
    for (const auto& [lo, hi] : f.missing) t.missing.push_back({lo, hi});
    t.bad.assign(f.bad.begin(), f.bad.end());
    if (!f.last_found) t.note = "last block not found";
    m->files.push_back(t);
  }
}

}  // namespace

void tw_tapemap_from_tape(const tw_tape_stream_t& stream, const tw_tape_blocks_t& found, const char* pass,
                          tw_tapemap_t* map) {
  tw_tapemap_t& m = *map;
  m.rate = stream.rate;
  m.duration = stream.rate > 0 ? stream.duration / stream.rate : 0.0;
  m.spans.clear();
  m.speed.clear();
  m.blocks.clear();
  m.files.clear();
  if (stream.rate <= 0) return;
  add_spans(stream, &m);
  add_speed(stream, &m);
  for (const tw_tape_block_t& b : found.blocks) m.blocks.push_back(block_tile(stream, b, pass));
  std::vector<tw_tapemap_block_t> missing;
  for (size_t f = 0; f < found.files.size(); ++f) add_missing(found, m, static_cast<int>(f), &missing);
  m.blocks.insert(m.blocks.end(), missing.begin(), missing.end());
  std::stable_sort(m.blocks.begin(), m.blocks.end(),
                   [](const tw_tapemap_block_t& a, const tw_tapemap_block_t& b) { return a.time < b.time; });
  add_files(found, &m);
  m.summary.push_back({"Blocks found", std::to_string(found.blocks.size()) + " (" +
                                           std::to_string(found.good_blocks) + " good, " +
                                           std::to_string(found.bad_blocks) + " bad)"});
  m.summary.push_back({"Blocks missing", std::to_string(found.missing_blocks)});
  m.summary.push_back({"Files", std::to_string(found.files.size()) + " (" + std::to_string(found.complete_files) +
                                    " complete)"});
  m.summary.push_back({"Bytes framed", std::to_string(found.bytes)});
}
