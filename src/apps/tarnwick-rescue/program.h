// The run: command line, recordings, passes, matching, outputs, summary.
#pragma once

// The program; returns its exit status.
int tr_main(int argc, char** argv);
