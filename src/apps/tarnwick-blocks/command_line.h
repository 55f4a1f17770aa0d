// The command line of tarnwick-blocks and the run it starts.
#pragma once
#include "app/shell.h"

inline constexpr int TW_BLOCKS_STATUS_GOOD = 0;     // every block found is good
inline constexpr int TW_BLOCKS_STATUS_DAMAGED = 1;  // a block is bad or missing, or none found
// unreadable input, bad command line, write error
inline constexpr int TW_BLOCKS_STATUS_FAILED = TW_APP_STATUS_FAILED;

int tw_blocks_main(int argc, char** argv);
