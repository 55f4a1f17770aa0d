#pragma once
#include <cstddef>
#include <cstdint>

// *out is a tw_alloc block owned by the caller on success.
int tw_zlib_compress(const uint8_t* src, size_t src_len, bool gzip, uint8_t** out, size_t* out_len);
