#pragma once
#include <cstddef>
#include <cstdint>

#include "common/aligned.h"

struct tw_cli_t;

int tw_process_main(tw_cli_t* settings, int argc, char** argv);

// One decoding run on one channel already in memory (at a legal rate),
// with the settings' method and options and without inspection files or
// outputs: the FREXO text that the run would write, in *frexo_out.
// samples are copied; settings->quiet silences the progress display.
int tw_decode_samples(tw_cli_t* settings, const float* samples, int64_t frames, int rate,
                      tw_block<char>* frexo_out, size_t* frexo_len);
