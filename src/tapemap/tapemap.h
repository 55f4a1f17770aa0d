// The picture of a tape: what a program that read a recording knows about
// it, as a plain record that the HTML report draws. tarnwick-blocks fills
// it from a tape image, tarnwick-rescue from its passes; the report needs
// nothing else. Times are seconds on the axis of the recording drawn.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum tw_tapemap_span_kind : uint8_t {
  TW_TAPEMAP_LEADER,   // carrier tone: leader and idle 1-bits
  TW_TAPEMAP_DATA,     // bytes (and bits that framed into nothing)
  TW_TAPEMAP_SILENCE,  // no tone
};

struct tw_tapemap_span_t {
  double start = 0.0;
  double end = 0.0;
  uint8_t kind = TW_TAPEMAP_DATA;  // tw_tapemap_span_kind
};

// Tape speed as a factor of nominal (1.03: the tones came 3 % high).
struct tw_tapemap_speed_t {
  double time = 0.0;
  double speed = 1.0;
};

enum tw_tapemap_state : uint8_t {
  TW_TAPEMAP_GOOD,      // both CRCs pass as read
  TW_TAPEMAP_REPAIRED,  // both CRCs pass after repair; may still be wrong
  TW_TAPEMAP_BAD,       // found, but a CRC fails or bytes are missing
  TW_TAPEMAP_MISSING,   // never found; its time is an estimate
};

enum tw_tapemap_crc : uint8_t {
  TW_TAPEMAP_CRC_OK,
  TW_TAPEMAP_CRC_BAD,
  TW_TAPEMAP_CRC_NONE,  // nothing to check: no data, or the bytes never came
};

// One pass over one recording that gave a block, and where it found it
// there (the same block lies elsewhere in another take).
struct tw_tapemap_source_t {
  std::string pass;   // e.g. "default", "pll", "walk"
  int recording = 0;  // index into tw_tapemap_t::recordings
  double time = 0.0;  // in that recording
};

struct tw_tapemap_block_t {
  double time = 0.0;  // start (sync byte) in the recording drawn
  double end = 0.0;   // just after its last byte
  std::string name;   // file name as on tape: bytes, not text
  uint32_t number = 0;
  uint32_t length = 0;
  uint32_t load = 0;
  uint32_t exec = 0;
  uint8_t flags = 0;                         // bit 7 last block, bit 6 empty, bit 0 locked
  uint8_t header_crc = TW_TAPEMAP_CRC_NONE;  // tw_tapemap_crc
  uint8_t data_crc = TW_TAPEMAP_CRC_NONE;
  uint8_t state = TW_TAPEMAP_BAD;  // tw_tapemap_state
  bool number_guessed = false;     // header unreadable: the number follows from its neighbours
  double wrong_chance = 0.0;       // repaired: estimated chance the repair is wrong
  int file = -1;                   // index into tw_tapemap_t::files, or -1
  std::string note;                // a short remark ("data cut short: 120 of 258 bytes")
  std::vector<tw_tapemap_source_t> sources;
};

struct tw_tapemap_file_t {
  std::string name;  // bytes, as on tape
  uint32_t load = 0;
  uint32_t exec = 0;
  uint32_t blocks = 0;  // blocks found
  uint64_t bytes = 0;   // data bytes of its good and repaired blocks
  bool complete = false;
  std::vector<std::pair<uint32_t, uint32_t>> missing;  // block number ranges, inclusive
  std::vector<uint32_t> bad;                           // numbers found only damaged
  std::string note;                                    // e.g. "last block not found"
};

struct tw_tapemap_t {
  std::string program;                  // who made the report, with version
  std::vector<std::string> recordings;  // paths; the first is the one drawn
  std::string input_kind;               // "WAV audio", "FREXO tape image", ...
  int rate = 0;                         // samples per second of the drawn recording
  double duration = 0.0;
  // Signal level: the lowest and highest sample of each bucket of
  // `level_step` seconds, scaled to -127..127 (full scale). Empty when
  // the input holds no levels (a tape image).
  double level_step = 0.0;
  std::vector<int8_t> level_min, level_max;
  std::vector<tw_tapemap_span_t> spans;    // in time order
  std::vector<tw_tapemap_speed_t> speed;   // in time order
  std::vector<tw_tapemap_block_t> blocks;  // in tape order
  std::vector<tw_tapemap_file_t> files;
  std::vector<std::pair<std::string, std::string>> summary;  // label, value
};

inline constexpr int64_t TW_TAPEMAP_LEVELS_MAX = 100000;   // buckets, whatever the length
inline constexpr double TW_TAPEMAP_LEVEL_STEP_MIN = 0.01;  // seconds
