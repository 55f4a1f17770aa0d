// A tape image as the block layer reads it: the recording as a sequence of
// runs of equal atoms (half-bits) and gaps of silence, on the sample axis
// of the original recording, whatever file it came from (FREXO, FREXOZ or
// CSW; a UEF as a stream at a nominal rate). Every reader checks what it reads and fails with a
// reason instead of guessing; none of them may crash or read out of bounds, whatever the bytes.
//
// Results (src/common/codes.h):
//   TW_OK               the whole image was read
//   TW_E_IMAGE_DAMAGED  the image is damaged or cut short; the runs before
//                       the damage are in the result, *why says where
//   TW_E_IMAGE          not an image this layer reads (nothing in the result)
//   TW_E_MISSING, TW_E_IS_DIR, TW_E_TOO_LARGE, TW_E_OPEN, TW_E_READ
//                       the file itself could not be loaded
//   TW_E_ZLIB_INIT      zlib could not start (FREXOZ, compressed CSW)
// Memory that runs out throws std::bad_alloc, as the containers do.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tape/stream.h"

enum class tw_tape_image_format { frexo, frexoz, csw, uef };

// One atom is one period of the high tone (common/tones.h), which is also
// half a period of the low tone.
enum tw_tape_run_kind : char {
  TW_TAPE_RUN_ZERO = '0',  // '0' atoms: half a 1200 Hz cycle each
  TW_TAPE_RUN_ONE = '1',   // '1' atoms: one 2400 Hz cycle each
  TW_TAPE_RUN_GAP = 'g',   // silence, or signal that is neither tone
};

struct tw_tape_run_t {
  double start;   // sample position of the first atom, or of the gap
  double end;     // position just after the last atom, or the gap's end
  int64_t count;  // atoms in the run; 0 for a gap
  char kind;      // tw_tape_run_kind
};

struct tw_tape_image_t {
  tw_tape_image_format format = tw_tape_image_format::frexo;
  int rate = 0;                     // samples per second of the recording
  double duration = 0.0;            // samples covered by the runs
  int64_t data_spans = 0;           // FREXO: data and squawk spans read
  std::vector<tw_tape_run_t> runs;  // in recording order; neighbours never share a kind
  // UEF: the image says what it holds in bytes and cycles, so it is read
  // straight into a stream (runs stay empty); tw_tape_frame_image hands it on.
  tw_tape_stream_t stream;
  std::vector<std::string> notes;  // what the reader passed over or met besides the tape
};

// Limits far beyond any cassette (a two-hour tape is some 20 MB of FREXO
// text and 20 million runs) that keep a hostile file from taking all memory.
inline constexpr size_t TW_TAPE_INFLATE_LIMIT = size_t{256} << 20;
inline constexpr uint64_t TW_TAPE_INPUT_LIMIT = uint64_t{256} << 20;
inline constexpr size_t TW_TAPE_RUNS_MAX = size_t{40} << 20;
// CSW pulses: a two-hour tape has at most some 35 million.
inline constexpr uint64_t TW_TAPE_PULSES_MAX = uint64_t{64} << 20;
inline constexpr int64_t TW_TAPE_LEADER_MAX = 100000000;           // cycles: over eleven hours
inline constexpr double TW_TAPE_SECONDS_MAX = 1e7;                 // times and pauses
inline constexpr int64_t TW_TAPE_POSITION_MAX = int64_t{1} << 50;  // sample positions
// The run and pulse limits the readers check as data arrives. Tests lower
// them to show a tape past the limit with a small fixture.
struct tw_tape_limits_t {
  size_t runs = TW_TAPE_RUNS_MAX;
  uint64_t pulses = TW_TAPE_PULSES_MAX;
};
const tw_tape_limits_t& tw_tape_limits();
void tw_tape_set_limits(const tw_tape_limits_t& limits);
// Half a 2400 Hz cycle must span at least a sample.
inline constexpr int TW_TAPE_RATE_MIN = 4800;
inline constexpr int TW_TAPE_RATE_MAX = 10000000;

const char* tw_tape_format_name(tw_tape_image_format f);

// A reader's reason for *why, printf-style (at most 511 bytes).
std::string tw_tape_reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends a run, merging it into the last one when both have the same kind
// (a leader right after a data span's last '1' atoms continues their run,
// so a stop bit that went to the leader is still found).
void tw_tape_append_run(tw_tape_image_t* image, char kind, int64_t count, double start, double end);

// Whole-file load (at most TW_TAPE_INPUT_LIMIT bytes); *why gets the reason
// of a failure.
int tw_tape_load_file(const char* path, std::vector<uint8_t>* out, std::string* why);

// Tells the format from the content (UEF signature, plain or in gzip; gzip
// magic; CSW signature; else text).
int tw_tape_parse_image(const uint8_t* data, size_t len, tw_tape_image_t* image, std::string* why);

// tw_tape_load_file and tw_tape_parse_image together.
int tw_tape_read_image(const char* path, tw_tape_image_t* image, std::string* why);
