/*
 * Hands the command line on and returns its exit status.
 */
#include "blocks/cli.h"

int main(int argc, char** argv) { return tw_blocks_main(argc, argv); }
