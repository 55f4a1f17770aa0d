// UEF tape images for emulators: a stream as carrier tone, gaps and runs of
// data bytes (8N1 at 1200 baud, or the framing and baud rate a protected
// stretch has), in recording order, laid out as layout.h
// says (every good block one data chunk).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tape/blocks.h"
#include "tape/stream.h"

inline constexpr uint16_t TW_UEF_ORIGIN = 0x0000;
inline constexpr uint16_t TW_UEF_DATA = 0x0100;          // implicit start/stop bits
inline constexpr uint16_t TW_UEF_CARRIER = 0x0110;       // cycles of 2400 Hz
inline constexpr uint16_t TW_UEF_GAP = 0x0112;           // 1/2400 s units
inline constexpr uint16_t TW_UEF_DEFINED_DATA = 0x0104;  // data bits, parity, stop bits; bytes
inline constexpr uint16_t TW_UEF_BAUD = 0x0117;          // 300 or 1200
inline constexpr uint16_t TW_UEF_SECURITY = 0x0114;      // count, first and last pulse, bits
// A longer pause loads no differently; it is written as this long.
inline constexpr double TW_UEF_GAP_MAX_SECONDS = 1800.0;

// The image before compression: "UEF File!", NUL, version 0.10, an origin
// that names `program`, chunks.
std::vector<uint8_t> tw_tape_build_uef(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks,
                                       bool good_only, const char* program = "tarnwick-blocks");

// The image compressed (gzip, as emulators expect): TW_OK, or TW_E_ZLIB /
// TW_E_OOM with *why.
int tw_tape_pack_uef(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks, bool good_only,
                     std::vector<uint8_t>* out, std::string* why);

// Packs and writes the image whole; *written gets its size. Codes of
// tw_write_whole_file, or TW_E_ZLIB / TW_E_OOM.
int tw_tape_write_uef(const char* path, const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks,
                      bool good_only, bool allow_overwrite, size_t* written, std::string* why);
