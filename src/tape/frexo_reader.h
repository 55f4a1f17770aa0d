// FREXO text: the atoms of every data span, leaders as cycle counts,
// silences as durations, positions from the "[N]" sample comments.
#pragma once
#include <cstddef>
#include <string>

#include "tape/image.h"

// Errors name the line: "line N: ...". Damage after the header line gives
// TW_E_IMAGE_DAMAGED with the runs of the lines before it.
int tw_tape_parse_frexo(const char* text, size_t len, tw_tape_image_t* image, std::string* why);
