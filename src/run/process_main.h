#pragma once
#include <cstddef>
#include <cstdint>

#include "common/aligned.h"
#include "tape/stream.h"

struct tw_cli_t;

int tw_process_main(tw_cli_t* settings, int argc, char** argv);

// One decoding run on one channel already in memory (at a legal rate),
// through the same stages as tw_process_main's, with the options' method
// and settings and without inspection files or outputs: the tape stream
// the spans hold, every data bit with a soft value (run/tape_stream.h).
// samples are copied; options->quiet silences the progress display.
int tw_decode_stream(const tw_cli_t* options, const float* samples, int64_t frames, int rate,
                     tw_tape_stream_t* out);

// The same run, giving the FREXO text that tarnwick would write for it.
int tw_decode_samples(const tw_cli_t* options, const float* samples, int64_t frames, int rate,
                      tw_block<char>* frexo_out, size_t* frexo_len);
