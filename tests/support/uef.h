// Reading a UEF image back in tests: the bytes of its data chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Each 0x0100 chunk's bytes in order (one chunk per block as the rescue
// and the block layer write them); false with a reason in *err.
bool tw_test_uef_chunks(const std::string& path, std::vector<std::vector<uint8_t>>* out,
                        std::string* err);
