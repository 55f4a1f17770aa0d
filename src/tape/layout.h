// What the image writers put on tape, in recording order: the stream's
// carrier, gaps and junk, and its bytes, with one mend: a block whose CRCs
// pass is written as one unbroken stretch of its bytes, whatever carrier or
// junk bits the decode found between them (a loader reads a block from one
// stretch of data). With `good_only` the bytes of bad blocks, bytes outside
// any block and junk are left out (protected data, framed otherwise than
// 8N1, stays); the carrier around them joins up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/codes.h"
#include "files/output_set.h"
#include "tape/blocks.h"
#include "tape/stream.h"

// A carrier, or a stretch of junk, longer than five minutes is longer than
// any tape has; it loads no differently cut to that, so an image that
// claims hours of it does not become an output of gigabytes.
inline constexpr int64_t TW_TAPE_OUT_CARRIER_MAX = 2400 * 300;  // cycles
inline constexpr int64_t TW_TAPE_OUT_JUNK_MAX = 1200 * 300;     // 0-bits

// How many carriers and junk stretches of the stream an output cuts.
inline int64_t tw_tape_cut_runs(const tw_tape_stream_t& s) {
  int64_t n = 0;
  for (const tw_tape_event_t& e : s.events)
    n += (e.kind == TW_TAPE_CARRIER && e.cycles > TW_TAPE_OUT_CARRIER_MAX) ||
         (e.kind == TW_TAPE_JUNK && e.cycles > TW_TAPE_OUT_JUNK_MAX);
  return n;
}

// A sink has carrier(e), gap(e), junk(e), byte(e), cycles(e) for events, and
// block_edge() before and after the bytes of each good block.
template <class Sink>
void tw_tape_walk(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks, bool good_only,
                  Sink* sink) {
  const size_t n = s.events.size();
  for (size_t i = 0; i < n; ++i) {
    const tw_tape_event_t& e = s.events[i];
    switch (e.kind) {
      case TW_TAPE_CARRIER: sink->carrier(e); break;
      case TW_TAPE_GAP: sink->gap(e); break;
      case TW_TAPE_CYCLES: sink->cycles(e); break;
      case TW_TAPE_JUNK:
        if (!good_only) sink->junk(e);
        break;
      case TW_TAPE_BYTE: {
        const tw_tape_block_t* b =
            e.block >= 0 && static_cast<size_t>(e.block) < blocks.blocks.size()
                ? &blocks.blocks[static_cast<size_t>(e.block)]
                : nullptr;
        if (b && b->good() && !b->events.empty() && static_cast<size_t>(b->events.front()) == i) {
          sink->block_edge();
          for (int32_t ev : b->events) sink->byte(s.events[static_cast<size_t>(ev)]);
          sink->block_edge();
          i = static_cast<size_t>(b->events.back());
        } else if (!good_only || (b && b->good()) || e.frame != 0) {
          sink->byte(e);
        }
        break;
      }
      default: break;
    }
  }
}

// An image made by `build` (the UEF or the CSW builder) written whole to
// `path`, for the tools and tests that write one image alone; *written is
// its size.
template <class Build>
int tw_tape_write_built(Build build, const char* path, const tw_tape_stream_t& s,
                        const tw_tape_blocks_t& blocks, bool good_only, bool allow_overwrite,
                        size_t* written, std::string* why) {
  std::vector<uint8_t> image;
  int rc = build(s, blocks, good_only, &image, why);
  if (rc != TW_OK) return rc;
  rc = tw_write_whole_file(path, image.data(), image.size(), allow_overwrite, "-!", why);
  if (rc == TW_OK) *written = image.size();
  return rc;
}
