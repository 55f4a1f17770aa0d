// CSW (version 2, also 1.01): pulses are classified as half-cycles of
// 1200 Hz or 2400 Hz against the file's rate, with windows that follow the
// tape speed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tape/image.h"

// A damaged or cut body gives the pulses before the damage
// (TW_E_IMAGE_DAMAGED); a damaged header refuses the file.
int tw_tape_parse_csw(const uint8_t* data, size_t len, tw_tape_image_t* image, std::string* why);
