// The recordings: any file libsndfile reads, at 4800 Hz or more, one or
// two channels; each channel becomes a recording of its own. The samples
// stay in the file and are read a piece at a time, resampled for the
// passes to the nearest rate they take, so memory does not grow with the
// length of a recording.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "audio/reader.h"
#include "rescue/rescue.h"

// A channel whose peak stays under this holds no tape.
inline constexpr float TR_SILENT_PEAK = 1e-4f;

// A file's reader, shared by its channels and the threads that read
// them one at a time; or one channel held in memory.
struct tr_source {
  std::mutex lock;
  std::vector<uint8_t> bytes;  // a pipe's bytes, which the reader reads
  tw_reader_t reader;
  std::vector<float> held;  // the samples, when no reader
  bool from_file = false;
};

// 22050, 44100 or 48000: the nearest to `rate`.
int tr_pass_rate(int rate);

// Appends the channels of `path` that hold a signal. False with a message
// in *err when the file is no usable recording.
bool tr_load_recording(const std::string& path, std::vector<tr_recording>* out, std::string* err);

// A recording of samples already in memory.
tr_recording tr_recording_of(std::string label, int rate, std::vector<float> samples);

// Samples [first, first + count) of `rec` at `rate` (its native rate, or
// the passes' rate rec.rate), fewer at the end; non-finite ones read as 0.
// A piece at the passes' rate is resampled from a little more of the
// recording than it covers, from a frame on the two rates' common grid,
// so that it is the same whoever reads it and in whatever order. TW_OK or
// an error code.
int tr_read(const tr_recording& rec, int rate, int64_t first, int64_t count,
            std::vector<float>* out);
