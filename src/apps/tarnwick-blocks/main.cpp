/*
 * Hands the arguments to tw_blocks_main and returns its exit status.
 */
#include "apps/tarnwick-blocks/command_line.h"

int main(int argc, char** argv) { return tw_blocks_main(argc, argv); }
