// Runs the built program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct tw_run_result {
  bool exited = false;  // false: killed by a signal (or could not start)
  int status = -1;      // exit status when exited
  int signal = 0;       // terminating signal otherwise
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs `binary` with `args` (argv[1..], passed byte for byte) in directory
// `dir` (empty: the current one) and waits for it.
tw_run_result tw_run_program(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& dir);

// The same with the tarnwick binary of this build.
tw_run_result tw_run_binary(const std::vector<std::string>& args, const std::string& dir = "");
