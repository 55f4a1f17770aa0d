// Readers for the tape images tarnwick writes: FREXO text, FREXOZ (the same
// text gzip-compressed) and CSW (version 2, also 1.01). Every reader checks
// what it reads and fails with a message instead of guessing; none of them
// may crash or read out of bounds, whatever the bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/tape.h"

// Limits far beyond any cassette (a two-hour tape is some 20 MB of FREXO
// text and 20 million runs) that keep a hostile file from taking all memory.
inline constexpr size_t TB_INFLATE_LIMIT = size_t{256} << 20;
inline constexpr uint64_t TB_INPUT_LIMIT = uint64_t{256} << 20;
inline constexpr size_t TB_RUNS_MAX = size_t{40} << 20;
inline constexpr int64_t TB_LEADER_MAX = 100000000;  // cycles: over eleven hours
inline constexpr double TB_SECONDS_MAX = 1e7;                 // times and pauses
inline constexpr int64_t TB_POSITION_MAX = int64_t{1} << 50;  // sample positions
// Half a 2400 Hz cycle must span at least a sample.
inline constexpr int TB_RATE_MIN = 4800;
inline constexpr int TB_RATE_MAX = 10000000;

// Whole-file load. False with a reason in *err.
bool tb_load_file(const char* path, std::vector<uint8_t>* out, std::string* err);

// Inflates a complete stream: gzip when `gzip`, zlib otherwise. Fails on a
// damaged or truncated stream and when the result would exceed `limit`.
bool tb_inflate(const uint8_t* data, size_t len, bool gzip, size_t limit, std::vector<uint8_t>* out,
                std::string* err);

// Parses FREXO text into runs. Errors name the line: "line N: ...".
bool tb_parse_frexo(const char* text, size_t len, tb_tape* tape, std::string* err);

// Parses a CSW image; pulses are classified as half-cycles of 1200 Hz or
// 2400 Hz against the file's rate, with windows that follow the tape speed.
bool tb_parse_csw(const uint8_t* data, size_t len, tb_tape* tape, std::string* err);

// Tells the format from the content (gzip magic, CSW signature, else text).
bool tb_parse_image(const uint8_t* data, size_t len, tb_tape* tape, std::string* err);

// tb_load_file and tb_parse_image together.
bool tb_read_image(const char* path, tb_tape* tape, std::string* err);
