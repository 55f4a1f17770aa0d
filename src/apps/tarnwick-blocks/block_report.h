// The block report, as text for people and as JSON for scripts; both go
// to standard output through the console module.
#pragma once
#include <string>

#include "tape/blocks.h"
#include "tape/image.h"

// `damage`: why the image ended early, or empty when it was read whole.
void tw_blocks_report_text(const char* input, const tw_tape_image_t& image,
                           const tw_tape_blocks_t& d, const std::string& damage);
void tw_blocks_report_json(const char* input, const tw_tape_image_t& image,
                           const tw_tape_blocks_t& d, const std::string& damage);
