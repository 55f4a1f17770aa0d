// Reads CSW files (version 2, RLE or Z-RLE body) back into a pulse list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tw_csw_file {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t rate = 0;
  uint32_t header_pulses = 0;  // the pulse count stored in the header
  uint8_t compression = 0;     // 1 RLE, 2 Z-RLE
  uint8_t flags = 0;           // bit 0: first pulse high
  uint8_t ext_len = 0;
  std::string app;               // the 16 bytes of the encoding application, as stored
  std::vector<uint8_t> ext;      // header extension
  std::vector<uint8_t> body;     // run-length body, inflated for Z-RLE
  std::vector<uint32_t> pulses;  // one length (samples) per pulse

  uint64_t total_samples() const;
};

// Parses a complete CSW version 2 image. On failure returns false with a
// reason in *err (bad magic, truncated header, bad zlib stream, a 0x00
// escape without its four bytes, ...).
bool tw_csw_parse(const std::vector<uint8_t>& bytes, tw_csw_file* out, std::string* err);
bool tw_csw_read_file(const std::string& path, tw_csw_file* out, std::string* err);

// Inflates a complete zlib stream.
bool tw_zlib_inflate(const uint8_t* data, size_t len, std::vector<uint8_t>* out, std::string* err);
