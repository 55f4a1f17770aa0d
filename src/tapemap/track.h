// Helpers that turn what a program measured into the map's tracks: the
// level envelope from samples, the speed line from many local estimates.
#pragma once
#include <cstdint>
#include <vector>

#include "tapemap/tapemap.h"

// The envelope of one channel of interleaved samples: buckets of at
// least TW_TAPEMAP_LEVEL_STEP_MIN seconds, and never more than
// TW_TAPEMAP_LEVELS_MAX of them, so a long recording stays small.
// Returns TW_OK, or TW_E_CHANNEL_SEL / TW_E_RATE for a channel or rate
// that cannot be.
int tw_tapemap_levels(const float* samples, int64_t frames, int channels, int channel, int rate,
                      tw_tapemap_t* map);

// The same envelope from a channel read in pieces: begin with the whole
// length (returns the frames per bucket, 0 for none), then add the pieces
// in any order, `first` the frame the piece starts at.
int64_t tw_tapemap_levels_begin(int64_t frames, int rate, tw_tapemap_t* map);
void tw_tapemap_levels_add(const float* samples, int64_t first, int64_t frames, int channels,
                           int channel, int64_t per, tw_tapemap_t* map);

// A local speed estimate: a stretch of tape `weight` seconds long,
// centred at `time`, ran at `speed`.
struct tw_tapemap_speed_sample_t {
  double time = 0.0;
  double speed = 1.0;
  double weight = 0.0;
};

// Averages the samples (in time order) over windows of `window` seconds,
// weighted by their length: one point per window that holds any, at the
// weighted mean of its times. Windows without samples (silence) give no
// point, so the line breaks there.
void tw_tapemap_speed_track(const std::vector<tw_tapemap_speed_sample_t>& samples, double window,
                            std::vector<tw_tapemap_speed_t>* out);

// At most this many missing blocks of one file get a tile; the files
// table still names every one.
inline constexpr uint32_t TW_TAPEMAP_MISSING_TILES_MAX = 4096;

// Places every missing block of every file where its number puts it: one
// block pitch (the time from one block of the file to the next, measured
// on its tiles) after the tile before it, or before the one after it,
// kept between the two and sharing the gap evenly where the blocks do not
// fit it. A number in a file's `missing` ranges without a tile gets one;
// a missing tile the caller made is moved there and keeps the rest. Then
// sorts the tiles by time.
void tw_tapemap_place_missing(tw_tapemap_t* map);
