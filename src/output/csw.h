#pragma once
#include <cstddef>
#include <cstdint>

#include "records/spans.h"

// The CSW 2.0 header every CSW file of the house begins with: Z-RLE, the
// first pulse high, no extension, `pulses` pulses at `rate`, and `app` (up
// to 16 characters) as the writing program.
inline constexpr size_t TW_CSW_HEADER_LEN = 0x34;
void tw_csw_header(uint8_t* h, int rate, uint32_t pulses, const char* app);

int csw_append_run(uint8_t** body, size_t* capacity, size_t* fill, int64_t pulse);
int tw_write_csw(const char* filename, const tw_span_t* spans, int count, int rate, int64_t frames,
                 bool allow_overwrite);
