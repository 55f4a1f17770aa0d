// FREXOZ: FREXO text in a gzip stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tape/image.h"

// A damaged or cut stream still gives the text inflated before the damage
// (TW_E_IMAGE_DAMAGED), since FREXO text reads line by line.
int tw_tape_parse_frexoz(const uint8_t* data, size_t len, tw_tape_image_t* image, std::string* why);
