// The map of what the block layer found in one recording: spans from its
// stream of events, the tape speed from the length of its bytes and
// carrier, its blocks and files, and the places of the blocks a file
// lacks, estimated from their neighbours.
#pragma once

#include "tape/blocks.h"
#include "tape/stream.h"
#include "tapemap/tapemap.h"

// At most this many missing blocks of one file get a tile; the files
// table still names every one.
inline constexpr uint32_t TW_TAPEMAP_MISSING_TILES_MAX = 4096;

// A byte or stretch of carrier further off nominal speed than this (a
// fraction) is not taken as a speed measurement: no tape that decodes
// runs that far off.
inline constexpr double TW_TAPEMAP_SPEED_OFF_MAX = 0.25;

// Fills rate, duration, spans, speed, blocks, files and the summary's
// counts; each block found gets the source {pass, recording 0}. The
// caller names the program, the recordings and the kind of input, and
// may add its own summary rows (or change states, for repairs).
void tw_tapemap_from_tape(const tw_tape_stream_t& stream, const tw_tape_blocks_t& found,
                          const char* pass, tw_tapemap_t* map);
