// Writing the tape images this program produces: one complete buffer per
// file, an existing file kept unless overwriting was allowed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// zlib (gzip = false) or gzip stream of the whole buffer, at zlib's default
// level 6: level 9 takes ten times as long on the very repetitive pulse
// body of a long tape, for a fifth less size.
bool tb_compress(const std::vector<uint8_t>& in, bool gzip, std::vector<uint8_t>* out,
                 std::string* err);

bool tb_write_file(const char* path, const std::vector<uint8_t>& bytes, bool allow_overwrite,
                   std::string* err);

// True when both names lead to the same existing file.
bool tb_same_file(const char* a, const char* b);
