// One block from its candidates: a vote among good copies, else the
// candidates lined up byte by byte with their soft values added, and a
// bounded search over the least reliable bits.
#pragma once
#include <vector>

#include "rescue/rescue.h"

// Patterns (CRC checks of a guessed block, the unflipped guesses
// included) a block may try in all; see repair.cpp for why this many.
inline constexpr int TR_REPAIR_PATTERNS = 64;
// Bits the search may flip: the least reliable this many ...
inline constexpr int TR_REPAIR_BITS = 12;
// ... at most this many at once.
inline constexpr int TR_REPAIR_FLIPS = 2;
// A block's data is at most this long; a longer repaired header is wrong.
inline constexpr uint16_t TR_BLOCK_MAX = 256;

// `ctx`: the header that the block's neighbours imply, or null.
// `repair`: false with --no-repair (vote and plain checks only).
tr_block tr_resolve(const std::vector<tr_candidate>& cands, const std::vector<int>& members,
                    const tr_header* ctx, bool repair);
