// A CSW file re-timed to nominal speed from a stream, laid out as
// layout.h says, at the stream's rate: a 0-bit is two pulses of half a
// 1200 Hz period; a 1-bit two cycles, and carrier one cycle for each of its
// cycles, of two pulses of half a 2400 Hz period. Bytes are 8N1, junk is
// its 0-bits, silence keeps its length. The CSW code (csw_reader.h) reads
// it back to the same blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tape/blocks.h"
#include "tape/stream.h"

// The complete file: CSW 2.0 header (Z-RLE, first pulse high, exact pulse
// count) and the compressed run-length body. TW_E_RATE without a rate,
// TW_E_NO_SIGNAL when there is nothing to write, TW_E_CSW_PULSE when the
// tape is too long for the format, TW_E_ZLIB; *why says which.
int tw_tape_build_csw(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks, bool good_only,
                      std::vector<uint8_t>* out, std::string* why);

int tw_tape_write_csw(const char* path, const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks,
                      bool good_only, bool allow_overwrite, size_t* written, std::string* why);
