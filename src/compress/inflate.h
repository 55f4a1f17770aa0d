// Inflating the compressed images: gzip (FREXOZ) and zlib (CSW bodies).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Inflates a complete stream: gzip when `gzip`, zlib otherwise. Fails with
// TW_E_IMAGE_DAMAGED on a damaged or truncated stream (*out then holds what
// came before the damage) and when the result would exceed `limit`;
// TW_E_ZLIB_INIT when zlib cannot start.
int tw_tape_inflate(const uint8_t* data, size_t len, bool gzip, size_t limit,
                    std::vector<uint8_t>* out, std::string* why);

// The same, handing each piece to `sink` as it comes, so that nothing
// holds the whole result; `sink` returns false to stop early (the result
// is then TW_OK). `limit` counts every byte handed on.
int tw_tape_inflate_each(const uint8_t* data, size_t len, bool gzip, size_t limit,
                         const std::function<bool(const uint8_t*, size_t)>& sink, std::string* why);
