// tarnwick's read of its recording: one channel of the loaded file as
// floats and its swizzled buffer, through the one audio reader, with the
// run's messages (the decoding line, its progress, every refusal) printed
// here, beside the checks that cause them.
#pragma once
#include <cstdint>

#include "audio/audio.h"

// The loaded file's `channel_ix` (0 left, 1 right) into `out`; `name` is
// shown on the decoding line only. 0 or an error code; on failure `out`
// holds nothing to free.
int tw_decode_audio(const uint8_t* data, int64_t len, const char* name, int channel_ix,
                    tw_audio_t* out, bool progress);
