// The JSON of the companion programs: one writer (nlohmann-json) and one
// vocabulary for a block, so that a script reads the reports of
// tarnwick-blocks and tarnwick-rescue alike. Numbers are JSON numbers
// (addresses and flags too); a CRC is "ok", "bad" or "none".
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

using tw_app_json = nlohmann::ordered_json;

// A block's header as both programs report it.
struct tw_app_block_fields {
  std::string name;  // the tape's bytes
  unsigned number = 0, length = 0;
  uint32_t load = 0, exec = 0, next_file = 0;
  unsigned flags = 0;
  const char* header_crc = "ok";
  const char* data_crc = "none";
  double time = 0;  // seconds from the start of the recording or image
};

// {"name", "number", "length", "load", "exec", "flags", "next_file",
//  "header_crc", "data_crc", "time"}; each program adds its own fields after.
tw_app_json tw_app_json_block(const tw_app_block_fields& b);

// A tape name is bytes, not text: each byte is the character of that code
// (so 0xE9 is U+00E9), and the JSON stays valid for any name.
std::string tw_app_json_tape_name(const std::string& bytes);

// The document as text: two-space indent, ASCII only (\uNNNN escapes),
// bytes of a file name that are not UTF-8 as U+FFFD; ends in a newline.
std::string tw_app_json_text(const tw_app_json& j);
