// UEF tape images (plain or gzip-compressed), read chunk by chunk into a
// stream at TW_UEF_READ_RATE: data in 8N1 and in other framings, raw bits,
// carrier (with a dummy byte too), gaps, security cycles and changes of
// baud rate. The informational chunks are passed over; an origin and every
// chunk this reader does not know become notes of the image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tape/image.h"

// The nominal rate of the positions: 20 samples to a 2400 Hz cycle.
inline constexpr int TW_UEF_READ_RATE = 48000;
// Bytes and cycles far beyond a cassette's (a two-hour tape holds some
// 900,000 bytes), so a small file that asks for more is refused as damaged.
inline constexpr size_t TW_UEF_EVENTS_MAX = size_t{2} << 20;
// A compressed image inflates to at most this much.
inline constexpr size_t TW_UEF_INFLATE_LIMIT = size_t{32} << 20;

// The UEF signature, plain or at the start of a gzip stream.
bool tw_tape_looks_like_uef(const uint8_t* data, size_t len);

// A damaged chunk or compressed stream gives what came before it
// (TW_E_IMAGE_DAMAGED).
int tw_tape_parse_uef(const uint8_t* data, size_t len, tw_tape_image_t* image, std::string* why);
