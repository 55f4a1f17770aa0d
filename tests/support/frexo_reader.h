// Reads FREXO tape images (plain text, or gzip-compressed FREXOZ) back into
// spans, checking the layout strictly so that a writer fault shows up as a
// parse error with its line number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class tw_frexo_kind { silence, leader, data, squawk, other };

struct tw_frexo_span {
  tw_frexo_kind kind = tw_frexo_kind::other;
  double time = 0.0;              // "/time" value, seconds
  double speed = 0.0;             // "/speed" value (leader, data, squawk; 0 otherwise)
  int phase_deg = -1;             // "/phase" value of data and squawk spans, -1 when absent
  double seconds = 0.0;           // silence duration
  int cycles = 0;                 // leader cycle count
  int64_t pos = -1;               // "[...]" of the leader/silence line, first atom line of data
  std::string atoms;              // data/squawk: '0' for '-', '1' for '.'
  std::vector<int64_t> line_pos;  // data/squawk: sample of each atom line's first atom
  int line = 0;                   // 1-based line number of the "/time" line

  bool is_data() const { return kind == tw_frexo_kind::data || kind == tw_frexo_kind::squawk; }
};

struct tw_frexo_file {
  std::string command_line;  // the first line without the leading "#"
  int rate = 0;
  std::vector<tw_frexo_span> spans;

  // Atom values of every data and squawk span, one string per span, in order.
  std::vector<std::string> data_atoms() const;
};

// Parses FREXO text. On failure returns false with "line N: what" in *err.
bool tw_frexo_parse(const std::string& text, tw_frexo_file* out, std::string* err);

// Reads a file; gzip content (FREXOZ) is inflated first.
bool tw_frexo_read_file(const std::string& path, tw_frexo_file* out, std::string* err);

// Inflates a complete gzip stream (also used to check FREXOZ byte for byte).
bool tw_gunzip(const std::vector<uint8_t>& in, std::string* out, std::string* err);

// Whole-file read helper for tests.
bool tw_read_all(const std::string& path, std::vector<uint8_t>* out);
