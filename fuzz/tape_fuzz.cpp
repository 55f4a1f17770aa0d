// Arbitrary bytes as a tape image (FREXO, FREXOZ, CSW or UEF, told by
// content) through the block layer and tarnwick-blocks' report
// (tape_pipeline.h).
#include <cstddef>
#include <cstdint>

#include "tape_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw_fuzz_tape_image(data, size);
  return 0;
}
