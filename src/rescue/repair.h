// One block from its candidates: a vote among good copies, else the
// candidates lined up byte by byte with their soft values added, and a
// bounded search over the least reliable bits.
#pragma once
#include <vector>

#include "rescue/rescue.h"

// CRC checks one block may pass in all, counted wherever a wrong block
// could be accepted: every candidate's own check, every guess of the
// combined block (the unflipped one included), header and data alike.
// Each passes a wrong block with a chance of about 1 in 65536, so this
// many keep a repaired block's chance of being wrong under 1 in 1000.
inline constexpr int TR_REPAIR_TESTS = 65;
// Guesses of the combined block a search may try, within what the
// candidates' own checks leave of TR_REPAIR_TESTS.
inline constexpr int TR_REPAIR_PATTERNS = 48;
// A stretch with more bits in doubt than this is beyond the search.
inline constexpr int TR_REPAIR_DOUBT = 24;
// Bits the search may flip: the least reliable this many ...
inline constexpr int TR_REPAIR_BITS = 12;
// ... at most this many at once.
inline constexpr int TR_REPAIR_FLIPS = 2;

// `ctx`: the header that the block's neighbours imply, or null.
// `repair`: false with --no-repair (vote and plain checks only).
tr_block tr_resolve(const std::vector<tr_candidate>& cands, const std::vector<int>& members,
                    const tw_tape_header_t* ctx, bool repair);
