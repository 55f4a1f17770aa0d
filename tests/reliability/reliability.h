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
// Writes a short cassette file (one block, 22050 Hz) that every program
// finds whole.
void rel_write_cassette(const std::string& path);

struct rel_run_result {
  int rc = -1;
  std::string out;       // standard output of the run
  long long allocs = 0;  // allocation calls made by the run
  long long leaked = 0;  // blocks allocated by the run and never freed
  int fds_leaked = 0;    // file descriptors opened by the run and left open
};

// tw_run with argv = {"tarnwick", args...}, in directory `dir`.
rel_run_result rel_run(const std::string& dir, const std::vector<std::string>& args);

// The documented out-of-memory messages, as printed (formats filled in
// where they carry a value, the prefix before the value otherwise).
const std::vector<std::string>& rel_oom_messages();

// A program run as a child process, killed after `kill_after` seconds
// if it is still running then (< 0: never), with its address space
// limited to `as_limit` bytes (0: no limit).
struct rel_child_result {
  bool killed = false;  // it was still running at kill_after
  bool exited = false;
  int status = -1;  // exit status when exited
  int signal = 0;
  double seconds = 0;  // wall time until it ended
  std::string out, err;
};
rel_child_result rel_spawn(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& dir, double kill_after = -1, size_t as_limit = 0);

// The programs of this build.
std::string rel_tarnwick_binary();
std::string rel_blocks_binary();
std::string rel_rescue_binary();

// A recording long enough that each program runs for a while (a file of
// 2.5 KB, half a minute of tape at 22050 Hz), short enough for a test.
void rel_write_long_tape(const std::string& path);

// An output's bytes as two whole runs agree on them: the rescue report
// carries the run's and the passes' times, which are set to 0.
std::string rel_comparable(const std::string& name, const std::string& bytes);
