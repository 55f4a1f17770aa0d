/*
 * Builds the JSON object of a block header and turns JSON into text. Tape names are widened to
 * UTF-8 byte by byte beforehand, so they survive where other invalid bytes are replaced during
 * output.
 */
#include "app/json.h"

tw_app_json tw_app_json_block(const tw_app_block_fields& b) {
  return {{"name", tw_app_json_tape_name(b.name)},
          {"number", b.number},
          {"length", b.length},
          {"load", b.load},
          {"exec", b.exec},
          {"flags", b.flags},
          {"next_file", b.next_file},
          {"header_crc", b.header_crc},
          {"data_crc", b.data_crc},
          {"time", b.time}};
}

std::string tw_app_json_tape_name(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two-byte UTF-8: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string tw_app_json_text(const tw_app_json& j) {
  return j.dump(2, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}
