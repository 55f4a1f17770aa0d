#pragma once
#include <cstddef>
#include <cstdint>

#include <zlib.h>

// zlib's allocator for every stream of ours, so that injected allocation
// failures reach zlib's own blocks too.
voidpf tw_zlib_alloc(voidpf, uInt items, uInt size);
void tw_zlib_free(voidpf, voidpf p);

// *out is a tw_alloc block owned by the caller on success.
int tw_zlib_compress(const uint8_t* src, size_t src_len, bool gzip, uint8_t** out, size_t* out_len);
