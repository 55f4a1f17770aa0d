/*
 * Loads and inflates a UEF image, then walks its chunks and copies out the 0x0100 ones.
 */
#include "support/uef.h"

#include "common/codes.h"
#include "compress/inflate.h"
#include "tape/image.h"

bool tw_test_uef_chunks(const std::string& path, std::vector<std::vector<uint8_t>>* out,
                        std::string* err) {
  out->clear();
  std::vector<uint8_t> z, raw;
  if (tw_tape_load_file(path.c_str(), &z, err) != TW_OK ||
      tw_tape_inflate(z.data(), z.size(), true, 1 << 24, &raw, err) != TW_OK)
    return false;
  // Chunks start after 12 header bytes. Each has a 2-byte id and a 4-byte length, low byte first:
  // with length 4, the chunk at 12 is followed by one at 22.
  for (size_t p = 12; p + 6 <= raw.size();) {
    const unsigned id = raw[p] | raw[p + 1] << 8;
    // The top byte is widened first, since 128 or more shifted by 24 exceeds a 32-bit int.
    const size_t len =
        raw[p + 2] | raw[p + 3] << 8 | raw[p + 4] << 16 | static_cast<size_t>(raw[p + 5]) << 24;
    if (p + 6 + len > raw.size()) {
      *err = "chunk beyond the end";
      return false;
    }
    if (id == 0x0100)
      out->emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(p + 6),
                        raw.begin() + static_cast<std::ptrdiff_t>(p + 6 + len));
    p += 6 + len;
  }
  return true;
}
