// Shared pieces of the reliability tests: a short generated tape and a
// whole run called in-process with its console captured (snapshots of a
// tree are in support/tree.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/tree.h"

// Writes a short tape (silence, leaders, two data blocks; under a second
// at 22050 Hz) to `path`. Returns the bytes of its data blocks.
std::vector<uint8_t> rel_write_short_tape(const std::string& path, int rate = 22050);

struct rel_run_result {
  int rc = -1;
  std::string out;        // standard output of the run
  long long allocs = 0;   // allocation calls made by the run
  long long leaked = 0;   // blocks allocated by the run and never freed
  int fds_leaked = 0;     // file descriptors opened by the run and left open
};

// tw_run with argv = {"tarnwick", args...}, in directory `dir`.
rel_run_result rel_run(const std::string& dir, const std::vector<std::string>& args);

// The documented out-of-memory messages, as printed (formats filled in
// where they carry a value, the prefix before the value otherwise).
const std::vector<std::string>& rel_oom_messages();
