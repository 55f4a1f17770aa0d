// UEF tape images for emulators: the decoded tape as carrier tone, gaps and
// runs of 8N1 data bytes at 1200 baud, in recording order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/decoder.h"

inline constexpr uint16_t TB_UEF_ORIGIN = 0x0000;
inline constexpr uint16_t TB_UEF_DATA = 0x0100;     // implicit start/stop bits
inline constexpr uint16_t TB_UEF_CARRIER = 0x0110;  // cycles of 2400 Hz
inline constexpr uint16_t TB_UEF_GAP = 0x0112;      // 1/2400 s units
// A longer pause loads no differently; it is written as this long.
inline constexpr double TB_UEF_GAP_MAX_SECONDS = 1800.0;

// The image before compression: "UEF File!", NUL, version 0.10, chunks.
// With `good_only` the bytes of bad blocks, and bytes outside any block,
// are left out; the carrier around them joins up.
std::vector<uint8_t> tb_build_uef(const tb_decoded& d, bool good_only);

// Compresses (gzip, as emulators expect) and writes the image.
bool tb_write_uef(const char* path, const tb_decoded& d, bool good_only, bool allow_overwrite,
                  size_t* written, std::string* err);
