// The map of what the block layer found in one recording: spans from its
// stream of events, the tape speed from the length of its bytes and
// carrier, its blocks and files.
#pragma once

#include "tape/blocks.h"
#include "tape/stream.h"
#include "tapemap/tapemap.h"

// A byte or stretch of carrier further off nominal speed than this (a
// fraction) is not taken as a speed measurement: no tape that decodes
// runs that far off.
inline constexpr double TW_TAPEMAP_SPEED_OFF_MAX = 0.25;
// Speed is measured over whole stretches only: carrier of at least this
// many seconds, and bytes inside a run of at least this many (a block's
// header is 19 or more), never the first or last of a run.
inline constexpr double TW_TAPEMAP_SPEED_CARRIER_MIN = 0.1;
inline constexpr size_t TW_TAPEMAP_SPEED_BYTES_MIN = 8;

// Appends the spans and the speed line of the events of `stream` that
// start in [from, to) seconds, with `offset` seconds added to every time:
// a recording decoded in pieces is drawn piece by piece, in order, each
// from where the last one ended. Needs map->duration (it sets how fine
// the speed line is).
void tw_tapemap_add_stream(const tw_tape_stream_t& stream, double offset, double from, double to,
                           tw_tapemap_t* map);

// The whole map of one decoded recording: rate, duration, spans, speed,
// blocks, files, the places of the missing blocks and the summary's
// counts; each block found gets the source {pass, recording 0}. The
// caller names the program, the recordings and the kind of input, and
// may add its own summary rows.
void tw_tapemap_from_tape(const tw_tape_stream_t& stream, const tw_tape_blocks_t& found,
                          const char* pass, tw_tapemap_t* map);
