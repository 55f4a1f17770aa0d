// Program entry: one recording per invocation, one run from the command
// line to the exit status.
#include "cli/run.h"

int main(int argc, char** argv) { return tw_run(argc, argv); }
