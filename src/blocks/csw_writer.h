// A CSW file re-timed to nominal speed: every '0' atom becomes one pulse of
// half a 1200 Hz period, every '1' atom two pulses of half a 2400 Hz
// period, at the input's rate. Silence keeps its length.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/tape.h"

// The complete file: CSW 2.0 header (Z-RLE, first pulse high, exact pulse
// count) and the compressed run-length body.
bool tb_build_retimed_csw(const tb_tape& tape, std::vector<uint8_t>* out, std::string* err);

bool tb_write_retimed_csw(const char* path, const tb_tape& tape, bool allow_overwrite,
                          size_t* written, std::string* err);
