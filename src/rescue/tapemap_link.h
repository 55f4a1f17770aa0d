// The HTML tape map of a rescue (--html FILE): the first recording drawn,
// with its level, its spans and speed as the first pass read them, and
// every block of the merged tape as a tile.
#pragma once
#include "rescue/rescue.h"
#include "tapemap/tapemap.h"

// Level envelope of the first recording; call while its samples are held.
void tr_map_levels(const tr_result& r, tw_tapemap_t* map);
// Spans and speed from the first pass over the first recording, piece by
// piece; call while the passes' streams are held, after tr_map_levels.
void tr_map_tracks(const tr_result& r, tw_tapemap_t* map);
// Blocks, files and the summary, once matched.
void tr_map_blocks(const tr_result& r, tw_tapemap_t* map);
