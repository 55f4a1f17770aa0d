// Program entry: one recording per invocation, one run from the command
// line to the exit status.
#include "apps/tarnwick/program.h"

int main(int argc, char** argv) { return tw_run(argc, argv); }
