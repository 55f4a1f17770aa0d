#pragma once
#include <cstddef>
#include <cstdint>

#include "common/aligned.h"
#include "tape/stream.h"

struct tw_cli_t;

// tarnwick's decoding run: loads options->input_filename, decodes it and
// writes the outputs and inspection files the options name, then prints
// the hints. Returns the run's code.
int tw_process_main(const tw_cli_t* options, int argc, char** argv);

// The same run on a file already loaded, as tw_read_file leaves it (a zero
// after its input_len bytes, or null when empty); the run takes the block.
int tw_process_loaded(const tw_cli_t* options, uint8_t* input, int64_t input_len, int argc,
                      char** argv);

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
