// One whole run, from the raw argument vector to the exit status: what
// the program entry does, reusable in-process (tests, fuzzing).
#pragma once

// Copies the arguments, prints the banner, parses, reports, checks the
// paths, loads and decodes, cleans up and prints the outcome. Returns the
// run's code (the process exit status).
int tw_run(int argc, char** argv);
