// The recordings: any file libsndfile reads, at 4800 Hz or more, one or
// two channels; each channel becomes a recording of its own, resampled
// for the passes to the nearest rate they take.
#pragma once
#include <string>
#include <vector>

#include "rescue/rescue.h"

// A channel whose peak stays under this holds no tape.
inline constexpr float TR_SILENT_PEAK = 1e-4f;

// 22050, 44100 or 48000: the nearest to `rate`.
int tr_pass_rate(int rate);

// Appends the channels of `path` that hold a signal. False with a message
// in *err when the file is no usable recording.
bool tr_load_recording(const std::string& path, std::vector<tr_recording>* out, std::string* err);

// Resamples rec->native into rec->samples at rec->rate (nothing when equal).
bool tr_resample(tr_recording* rec, std::string* err);
