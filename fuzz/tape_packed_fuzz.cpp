// Compressed images whose few bytes inflate to many: the input's first
// byte picks FREXOZ (even) or a Z-RLE CSW (odd), the second how often the
// rest is repeated (up to 2^16 times, at most 16 MB) before it is
// compressed, so a small input stands for a large tape; then the block
// layer as in fuzz_tape (tape_pipeline.h). Run with -rss_limit_mb, it
// finds readers whose memory grows past what they keep.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/codes.h"
#include "compress/deflate.h"
#include "tape_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool csw = data[0] & 1;
  const size_t times = size_t{1} << (data[1] % 17);
  const uint8_t* unit = data + 2;
  const size_t unit_len = size - 2;
  constexpr size_t kMaxPlain = size_t{16} << 20;
  std::string plain = csw ? "" : "# Rate: 44100\n\nfrexo 0.5\n\n";
  for (size_t k = 0; k < times && plain.size() + unit_len <= kMaxPlain; ++k)
    plain.append(reinterpret_cast<const char*>(unit), unit_len);
  uint8_t* z = nullptr;
  size_t z_len = 0;
  if (tw_zlib_compress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), !csw, &z,
                       &z_len) != TW_OK)
    return 0;
  tw_block<uint8_t> packed(z);
  std::vector<uint8_t> image;
  if (csw) {
    image.assign(0x34, 0);
    std::memcpy(image.data(), "Compressed Square Wave\x1a", 23);
    image[0x17] = 2;
    const uint32_t rate = 44100, pulses = static_cast<uint32_t>(plain.size());
    for (int k = 0; k < 4; ++k) {
      image[0x19 + k] = static_cast<uint8_t>(rate >> (8 * k));
      image[0x1D + k] = static_cast<uint8_t>(pulses >> (8 * k));
    }
    image[0x21] = 2;  // Z-RLE
    image[0x22] = 1;
  }
  image.insert(image.end(), packed.get(), packed.get() + z_len);
  tw_fuzz_tape_image(image.data(), image.size());
  return 0;
}
