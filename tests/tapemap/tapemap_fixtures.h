// A tape map of a generated recording: the generator's own marks give the
// spans and block times, its samples the level, and each block gets a
// state from a fixed cycle so every kind of tile is on the page.
#pragma once
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/codes.h"
#include "tapegen/tapegen.h"
#include "tapemap/tapemap.h"
#include "tapemap/track.h"

// The index is a running block number taken modulo 6; the entries are single bytes, so sizeof
// equals their count. With the three files below, cut at 256 bytes, blocks 0 to 3 of PROG are
// good, good, repaired, good; TABLE gets bad and missing; LAST wraps round to good. Changing a
// file's size or the order of files moves the states onto other blocks.
inline constexpr uint8_t FIXTURE_STATES[] = {TW_TAPEMAP_GOOD, TW_TAPEMAP_GOOD, TW_TAPEMAP_REPAIRED,
                                             TW_TAPEMAP_GOOD, TW_TAPEMAP_BAD,  TW_TAPEMAP_MISSING};

inline std::vector<tw_tape_file> fixture_files() {
  // 900 bytes make four blocks, the last of 132, and 300 make two, the last of 44, so full and
  // partial blocks both occur.
  std::vector<uint8_t> prog(900), table(300);
  for (size_t i = 0; i < prog.size(); ++i) prog[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 37 + 11);
  return {tw_tape_file{"PROG", 0xFFFF1900, 0xFFFF8023, prog, 0},
          tw_tape_file{"TABLE", 0x3000, 0x3000, table, 0},
          tw_tape_file{"LAST", 0x2000, 0x2000, std::vector<uint8_t>(40, 0x55), 0}};
}

inline tw_tapemap_t fixture_map(const std::string& recording = "side-a.wav") {
  tw_tape_spec spec;
  spec.noise = 0.01;
  spec.wow_depth = 0.01;
  tw_cassette_opts opts;
  opts.first_leader = 1.0;
  opts.block_leader = 0.4;
  opts.gap_silence = 0.6;
  std::vector<tw_tape_file> files = fixture_files();
  spec.segments = tw_tapegen_cassette(files, opts);
  tw_tape_marks marks;
  std::vector<float> samples = tw_tapegen_render(spec, &marks);

  tw_tapemap_t m;
  m.program = "tarnwick test";
  m.recordings = {recording, "take2.flac"};
  m.input_kind = "WAV audio";
  m.rate = spec.rate;
  m.duration = static_cast<double>(marks.frames) / spec.rate;
  tw_tapemap_levels(samples.data(), marks.frames, 1, 0, spec.rate, &m);

  std::vector<tw_tapemap_speed_sample_t> speeds;
  std::vector<size_t> data_segments;
  // The marks run parallel to spec.segments, so one index serves both; frame numbers become
  // seconds by dividing by the rate.
  for (size_t s = 0; s < marks.seg_start.size(); ++s) {
    double a = static_cast<double>(marks.seg_start[s]) / spec.rate;
    double b = static_cast<double>(marks.seg_end[s]) / spec.rate;
    const tw_tape_segment& seg = spec.segments[s];
    uint8_t kind = seg.kind == tw_seg_kind::leader ? TW_TAPEMAP_LEADER
                   : seg.kind == tw_seg_kind::data ? TW_TAPEMAP_DATA
                                                   : TW_TAPEMAP_SILENCE;
    m.spans.push_back({a, b, kind});
    if (seg.kind == tw_seg_kind::data) {
      data_segments.push_back(s);
      // A byte takes 20 periods of TW_TAPEGEN_F1. Expected length over real length is the speed: a
      // block due to last 2.0 s that lasts 1.9 s ran at about 1.053. The real length goes along as
      // the weight for averaging.
      double nominal = seg.bytes.size() * 20.0 / TW_TAPEGEN_F1;
      speeds.push_back({(a + b) / 2, nominal / (b - a), b - a});
    }
  }
  tw_tapemap_speed_track(speeds, 0.5, &m.speed);

  // k is not reset between files, since it picks both the data segment and the state. This needs
  // exactly one data segment for each block, in file order.
  size_t k = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    tw_tapemap_file_t tf;
    tf.name = files[f].name;
    tf.load = files[f].load_addr;
    tf.exec = files[f].exec_addr;
    auto blocks = tw_tapegen_cassette_blocks(files[f]);
    for (size_t n = 0; n < blocks.size(); ++n, ++k) {
      size_t s = data_segments[k];
      tw_tapemap_block_t b;
      b.time = static_cast<double>(marks.seg_start[s]) / spec.rate;
      b.end = static_cast<double>(marks.seg_end[s]) / spec.rate;
      b.name = files[f].name;
      b.number = static_cast<uint32_t>(n);
      // Block 3 of PROG gets 900 - 768 = 132. The subtraction is unsigned, so n * 256 must not
      // exceed the file's size.
      b.length = static_cast<uint32_t>(std::min<size_t>(256, files[f].data.size() - n * 256));
      b.load = files[f].load_addr;
      b.exec = files[f].exec_addr;
      b.flags = n + 1 == blocks.size() ? 0x80 : 0;
      b.file = static_cast<int>(f);
      b.state = FIXTURE_STATES[k % (sizeof FIXTURE_STATES)];
      b.header_crc = b.state == TW_TAPEMAP_MISSING ? TW_TAPEMAP_CRC_NONE : TW_TAPEMAP_CRC_OK;
      // A bad block fails in its data only; its header CRC stays good, so name and number can
      // still be believed.
      b.data_crc = b.state == TW_TAPEMAP_BAD ? uint8_t{TW_TAPEMAP_CRC_BAD} : b.header_crc;
      if (b.state == TW_TAPEMAP_REPAIRED) b.wrong_chance = 1.0 / 12000;
      // A missing block has no source and is left out of the block count, but it still gets a tile
      // with its true times.
      if (b.state != TW_TAPEMAP_MISSING) {
        b.sources.push_back({"default", 0, b.time});
        if (b.state == TW_TAPEMAP_REPAIRED) b.sources.push_back({"pll", 1, b.time + 0.25});
        tf.blocks++;
      }
      // Bytes count only where the data is good or repaired, while the block count takes in bad
      // ones too. TABLE therefore ends with one block, no bytes, block 0 bad and the range 1 to 1
      // missing.
      if (b.state == TW_TAPEMAP_GOOD || b.state == TW_TAPEMAP_REPAIRED) tf.bytes += b.length;
      if (b.state == TW_TAPEMAP_BAD) tf.bad.push_back(b.number);
      if (b.state == TW_TAPEMAP_MISSING) tf.missing.push_back({b.number, b.number});
      m.blocks.push_back(b);
    }
    tf.complete = tf.bad.empty() && tf.missing.empty();
    m.files.push_back(tf);
  }
  // Fixed text instead of a measured time keeps the summary the same from run to run.
  m.summary = {{"Recordings", "2"}, {"Time taken", "1.2 s"}};
  return m;
}
