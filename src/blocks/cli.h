// The command line of tarnwick-blocks and the run it starts.
#pragma once

inline constexpr int TW_BLOCKS_STATUS_GOOD = 0;     // every block found is good
inline constexpr int TW_BLOCKS_STATUS_DAMAGED = 1;  // a block is bad or missing, or none found
inline constexpr int TW_BLOCKS_STATUS_FAILED =
    2;  // unreadable input, bad command line, write error

int tw_blocks_main(int argc, char** argv);
