/*
 * Fills one tape map from a finished rescue result: three functions each read tr_result and add
 * their share to the caller's tw_tapemap_t. Levels and tracks draw recording 0 alone, while the
 * blocks function walks every file of the merged tape. The levels function fetches samples again
 * through tr_read, and the tracks function needs the runs' streams, so both depend on data that
 * must still be held when they are called. With no recordings or no runs, the matching part of the
 * map is simply left out.
 */
#include "rescue/tapemap_link.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "app/shell.h"
#include "common/codes.h"
#include "rescue/passes.h"
#include "rescue/recordings.h"
#include "tape/framing.h"
#include "tapemap/from_tape.h"
#include "tapemap/track.h"

void tr_map_levels(const tr_result& r, tw_tapemap_t* map) {
  map->program = tw_app_version_text("tarnwick-rescue");
  map->input_kind = "audio";
  // Labels are copied for every recording, and before the empty check, although only the first one
  // is drawn.
  for (const tr_recording& rec : r.recordings) map->recordings.push_back(rec.label);
  if (r.recordings.empty()) return;
  const tr_recording& rec = r.recordings[0];
  map->rate = rec.native_rate;
  map->duration = static_cast<double>(rec.frames) / rec.native_rate;
  // Read a piece at a time, as the passes read it.
  const int64_t per = tw_tapemap_levels_begin(rec.frames, rec.native_rate, map);
  std::vector<float> piece;
  // Steps of 1048576 samples keep one piece in memory at a time. A read that fails or gives
  // nothing ends the loop, and the envelope keeps what was added up to there.
  for (int64_t at = 0; at < rec.frames; at += int64_t{1} << 20) {
    if (tr_read(rec, rec.native_rate, at, int64_t{1} << 20, &piece) != TW_OK || piece.empty())
      break;
    tw_tapemap_levels_add(piece.data(), at, static_cast<int64_t>(piece.size()), 1, 0, per, map);
  }
}

void tr_map_tracks(const tr_result& r, tw_tapemap_t* map) {
  if (r.runs.empty()) return;
  const int pass = r.runs[0].pass;
  for (const tr_pass_run& run : r.runs) {
    // Runs of other recordings or other passes would draw over the same stretch of tape. A rate of
    // zero has to be skipped too, because the next step divides by it.
    if (run.recording != 0 || run.pass != pass || run.stream.rate <= 0) continue;
    // Each piece draws what starts in its own stretch.
    const bool own = run.own_end > run.own_start;
    // The offset is the run's first sample in seconds: 88200 at a rate of 44100 gives 2.0. A run
    // without a stretch of its own gets infinite bounds, so nothing in it is cut off.
    tw_tapemap_add_stream(run.stream, static_cast<double>(run.first) / run.stream.rate,
                          own ? run.own_start : -HUGE_VAL, own ? run.own_end : HUGE_VAL, map);
  }
}

void tr_map_blocks(const tr_result& r, tw_tapemap_t* map) {
  for (size_t fi = 0; fi < r.files.size(); ++fi) {
    const tr_file& f = r.files[fi];
    tw_tapemap_file_t mf;
    mf.name = f.name;
    mf.load = f.load;
    mf.exec = f.exec;
    mf.complete = f.complete;
    if (!f.last_known) mf.note = "last block not found";
    for (int bi : f.blocks) {
      const tr_block& b = r.blocks[static_cast<size_t>(bi)];
      tw_tapemap_block_t mb;
      mb.name = b.header.name;
      mb.number = b.header.number;
      mb.length = b.header.length;
      mb.load = b.header.load;
      mb.exec = b.header.exec;
      mb.flags = b.header.flags;
      // The index of the file in r.files, which matches its place in map->files as long as that
      // list was empty on entry, since one entry is pushed per file in the same order.
      mb.file = static_cast<int>(fi);
      mb.time = b.time;
      mb.end = b.time + static_cast<double>(b.header.total()) / 120.0;
      mb.number_guessed = b.header_from_context;
      mb.wrong_chance = b.p_wrong;
      mb.header_crc = b.state == tr_state::missing ? TW_TAPEMAP_CRC_NONE
                      : b.header_crc_ok            ? TW_TAPEMAP_CRC_OK
                                                   : TW_TAPEMAP_CRC_BAD;
      // A block with no data bytes has no data CRC to judge, so it shows none rather than a bad
      // one.
      mb.data_crc = b.state == tr_state::missing || b.header.length == 0 ? TW_TAPEMAP_CRC_NONE
                    : b.data_crc_ok                                      ? TW_TAPEMAP_CRC_OK
                                                                         : TW_TAPEMAP_CRC_BAD;
      switch (b.state) {
        case tr_state::good: mb.state = TW_TAPEMAP_GOOD; break;
        case tr_state::repaired: mb.state = TW_TAPEMAP_REPAIRED; break;
        case tr_state::bad: mb.state = TW_TAPEMAP_BAD; break;
        case tr_state::missing: mb.state = TW_TAPEMAP_MISSING; break;
      }
      // Missing numbers are gathered into inclusive ranges: 3, 4 and 7 give (3,3), then (3,4),
      // then a new (7,7). This relies on f.blocks listing them in rising order.
      if (b.state == tr_state::missing) {
        if (mf.missing.empty() || mf.missing.back().second + 1 != b.header.number)
          mf.missing.emplace_back(b.header.number, b.header.number);
        else
          mf.missing.back().second = b.header.number;
      } else {
        ++mf.blocks;
      }
      if (b.state == tr_state::bad) mf.bad.push_back(b.header.number);
      if (b.state == tr_state::good || b.state == tr_state::repaired) mf.bytes += b.header.length;
      if (b.state == tr_state::repaired) mb.note = b.joined ? "joined from pieces" : "repaired";
      // The candidates that gave good data are named as sources; only without them are all
      // candidates used. The set keeps the first candidate of each pass and recording pair.
      const std::vector<int>& from = b.good_from.empty() ? b.candidates : b.good_from;
      std::set<std::pair<int, int>> seen;
      for (int c : from) {
        const tr_candidate& cd = r.candidates[static_cast<size_t>(c)];
        if (!seen.insert({cd.pass, cd.recording}).second) continue;
        mb.sources.push_back({tr_pass_table[cd.pass].name, cd.recording, cd.start});
      }
      map->blocks.push_back(std::move(mb));
    }
    map->files.push_back(std::move(mf));
  }
  // Missing blocks have no time of their own: where their numbers put them.
  tw_tapemap_place_missing(map);
  // As the terminal summary gives it: tenths of a second.
  char taken[32];
  std::snprintf(taken, sizeof taken, "%.1f s", r.seconds);
  // This assignment replaces the whole summary, so the stretches below must be appended after it.
  map->summary = {{"Blocks good", std::to_string(r.good)},
                  {"Blocks repaired", std::to_string(r.repaired)},
                  {"Blocks bad", std::to_string(r.bad)},
                  {"Blocks missing", std::to_string(r.missing)},
                  {"Files complete",
                   std::to_string(r.complete_files) + " of " + std::to_string(r.files.size())},
                  {"Recordings", std::to_string(r.recordings.size())},
                  {"Time taken", taken}};
  // Stretches of data that form no block, as the summary gives them.
  for (const tr_stretch& s : r.stretches) {
    char line[160];
    std::snprintf(line, sizeof line, "%s, %zu byte%s at %.1f s%s",
                  tw_tape_frame_text(s.frame).c_str(), s.bytes.size(),
                  s.bytes.size() == 1 ? "" : "s", s.time, s.sure ? "" : ": not written");
    map->summary.emplace_back("Protected data", s.sure ? line : line + (" (" + s.doubt + ")"));
  }
}
