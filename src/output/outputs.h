// The outputs: one row per image the program can write, with its switch,
// its field of the settings record and its writer. The option parser,
// the help text, the settings report, the pre-run checks and the decoding
// run read these rows; a new output is its writer's file plus one row.
#pragma once
#include <cstdint>

#include "records/settings.h"
#include "records/spans.h"

// What a writer reads: the finished span list and how the run was asked
// for (the command line goes into the FREXO header).
struct tw_output_job_t {
  tw_span_t* spans;  // the CSW writer's polarity correction edits them
  int count;
  int rate;
  int64_t frames;  // of the recording
  bool allow_overwrite;
  bool verbose;
  bool polarity_fix;  // the CSW's MakeUEF-friendly polarity correction
  int argc;
  char** argv;
};

struct tw_output_t {
  const char* option;      // the switch that names the file
  const char* label;       // "FREXO", "FREXOZ", "CSW" in messages
  const char* help;        // "output %s filename" in the help text
  bool is_default;         // written (to TW_DEFAULT_FREXO_NAME) when no output is named
  uint8_t check_pos;       // place in the pre-run path checks
  char* tw_cli_t::*field;  // the file name in the settings record
  int (*write)(const tw_output_job_t* job, const char* filename);
};

inline constexpr int TW_OUTPUT_COUNT = 3;
// In the order of the help text, the settings report and the run.
extern const tw_output_t tw_outputs[TW_OUTPUT_COUNT];

const tw_output_t* tw_output_by_option(const char* arg);
