/*
 * Turns the events, blocks and files found in one recording into the map that is drawn from them,
 * with times in seconds instead of samples. tw_tapemap_from_tape sets the rate and duration,
 * empties the lists, then fills spans and speed through tw_tapemap_add_stream, followed by blocks,
 * files and summary rows. The duration has to be set before the stream is added, since it decides
 * how fine the speed line is. For a recording decoded in pieces, tw_tapemap_add_stream can be
 * called by itself, piece after piece, on the same map.
 */
#include "tapemap/from_tape.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/tones.h"
#include "tapemap/track.h"

namespace {

uint8_t span_kind(uint8_t event_kind) {
  switch (event_kind) {
    case TW_TAPE_CARRIER: return TW_TAPEMAP_LEADER;
    case TW_TAPE_GAP: return TW_TAPEMAP_SILENCE;
    // Junk bits and security cycles count as data here, along with framed bytes.
    default: return TW_TAPEMAP_DATA;
  }
}

}  // namespace

void tw_tapemap_add_stream(const tw_tape_stream_t& s, double offset, double from, double to,
                           tw_tapemap_t* map) {
  if (s.rate <= 0) return;
  const double r = s.rate;
  std::vector<tw_tapemap_speed_sample_t> samples;
  auto measure = [&](double start, double end, double atoms) {
    const double len = end - start;
    if (atoms <= 0.0 || !(len > 0.0)) return;
    // Nominal length over measured length, so above 1 the tape ran fast: 20 atoms at 2400 Hz
    // should last 8.33 ms, and a byte of 8 ms gives about 1.04.
    const double speed = atoms / TW_TONE1_HZ_D / len;
    if (std::fabs(speed - 1.0) > TW_TAPEMAP_SPEED_OFF_MAX) return;
    samples.push_back({(start + end) / 2, speed, len});
  };
  const size_t n = s.events.size();
  for (size_t i = 0; i < n; ++i) {
    const tw_tape_event_t& e = s.events[i];
    const double start = offset + e.start / r, end = offset + e.end / r;
    // The start alone decides, and `to` is left out, so pieces that meet at a time take an event
    // there once. Its end may lie beyond `to`.
    if (start < from || start >= to) continue;
    const uint8_t kind = span_kind(e.kind);
    // The last span may stem from an earlier call, so a stretch cut between two pieces is joined
    // again. The max keeps a span from shrinking when an event ends before it.
    if (!map->spans.empty() && map->spans.back().kind == kind)
      map->spans.back().end = std::max(map->spans.back().end, end);
    else
      map->spans.push_back({start, end, kind});
    // Speed only from whole stretches: the ends of a stretch are placed
    // against a neighbour of another kind, and a lone byte in a leader or
    // in the noise after the tape is no data at all. Carrier is one atom
    // a 2400 Hz cycle, a byte ten bits of two.
    if (e.kind == TW_TAPE_CARRIER && end - start >= TW_TAPEMAP_SPEED_CARRIER_MIN)
      measure(start, end, static_cast<double>(e.cycles));
    if (e.kind != TW_TAPE_BYTE) continue;
    // Neighbours are looked up in the whole stream, not just in [from, to), so the edge of a piece
    // does not pass for the end of a run.
    const bool inner = i > 0 && i + 1 < n && s.events[i - 1].kind == TW_TAPE_BYTE &&
                       s.events[i + 1].kind == TW_TAPE_BYTE;
    if (!inner) continue;
    // Looks at most 8 bytes to either side, which is enough to prove the run long enough without
    // scanning all of it for each byte. A run of 8 bytes gives 6 measurements, its first and last
    // being left out; a run of 7 gives none.
    size_t a = i, b = i;
    while (a > 0 && s.events[a - 1].kind == TW_TAPE_BYTE && i - a < TW_TAPEMAP_SPEED_BYTES_MIN) --a;
    while (b + 1 < n && s.events[b + 1].kind == TW_TAPE_BYTE && b - i < TW_TAPEMAP_SPEED_BYTES_MIN)
      ++b;
    if (b - a + 1 >= TW_TAPEMAP_SPEED_BYTES_MIN) measure(start, end, 20.0);
  }
  // Half a second shows wow; a long tape keeps to some 20000 points.
  std::vector<tw_tapemap_speed_t> line;
  // The step stays at half a second up to 10000 s of tape; 14400 s would give 0.72 s.
  tw_tapemap_speed_track(samples, std::max(0.5, map->duration / 20000.0), &line);
  map->speed.insert(map->speed.end(), line.begin(), line.end());
}

namespace {

std::string cut_note(const tw_tape_block_t& b) {
  if (!b.header_complete) return "header cut short";
  if (b.truncated()) {
    char note[80];
    // The two bytes added are the data's CRC: a block of length 256 is whole at 258.
    std::snprintf(note, sizeof note, "data cut short: %zu of %u bytes with CRC",
                  b.data.size() + b.data_crc_bytes, b.length + 2u);
    return note;
  }
  return "";
}

tw_tapemap_block_t block_tile(const tw_tape_stream_t& s, const tw_tape_block_t& b,
                              const char* pass) {
  const double r = s.rate;
  tw_tapemap_block_t t;
  t.time = b.start / r;
  // Stands when the block has no events or its last index lies outside the stream.
  t.end = t.time;
  if (!b.events.empty() && static_cast<size_t>(b.events.back()) < s.events.size())
    t.end = s.events[static_cast<size_t>(b.events.back())].end / r;
  t.name = b.name;
  // Without a good header the number read cannot be relied on, so the block's slot is used and
  // marked as a guess. The fields below are copied either way and have to be read together with
  // header_crc.
  t.number = b.header_ok ? b.number : b.slot;
  t.number_guessed = !b.header_ok;
  t.length = b.length;
  t.load = b.load;
  t.exec = b.exec;
  t.flags = b.flags;
  // A header cut short has no CRC to judge, so this is asked before header_ok.
  t.header_crc = !b.header_complete ? TW_TAPEMAP_CRC_NONE
                 : b.header_ok      ? TW_TAPEMAP_CRC_OK
                                    : TW_TAPEMAP_CRC_BAD;
  t.data_crc = b.data_crc == tw_tape_crc::ok    ? TW_TAPEMAP_CRC_OK
               : b.data_crc == tw_tape_crc::bad ? TW_TAPEMAP_CRC_BAD
                                                : TW_TAPEMAP_CRC_NONE;
  t.state = b.good() ? TW_TAPEMAP_GOOD : TW_TAPEMAP_BAD;
  t.file = b.file;
  t.note = cut_note(b);
  t.sources.push_back({pass, 0, t.time});
  return t;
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

void tw_tapemap_from_tape(const tw_tape_stream_t& stream, const tw_tape_blocks_t& found,
                          const char* pass, tw_tapemap_t* map) {
  tw_tapemap_t& m = *map;
  m.rate = stream.rate;
  m.duration = stream.rate > 0 ? stream.duration / stream.rate : 0.0;
  m.spans.clear();
  m.speed.clear();
  m.blocks.clear();
  m.files.clear();
  // Without a rate no position can be turned into seconds; the map is left with duration 0 and
  // empty lists.
  if (stream.rate <= 0) return;
  tw_tapemap_add_stream(stream, 0.0, -HUGE_VAL, HUGE_VAL, &m);
  for (const tw_tape_block_t& b : found.blocks) m.blocks.push_back(block_tile(stream, b, pass));
  add_files(found, &m);
  // Gets nothing but the map, so the blocks and the files with their missing ranges must already
  // be in it.
  tw_tapemap_place_missing(&m);
  // The summary was not cleared above: these rows go after any the caller has already put there.
  m.summary.push_back({"Blocks found", std::to_string(found.blocks.size()) + " (" +
                                           std::to_string(found.good_blocks) + " good, " +
                                           std::to_string(found.bad_blocks) + " bad)"});
  m.summary.push_back({"Blocks missing", std::to_string(found.missing_blocks)});
  m.summary.push_back({"Files", std::to_string(found.files.size()) + " (" +
                                    std::to_string(found.complete_files) + " complete)"});
  m.summary.push_back({"Bytes framed", std::to_string(found.bytes)});
}
