// Writing the images the block layer builds: one complete buffer per file,
// an existing file kept unless overwriting was allowed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// TW_OK; TW_E_IS_DIR, TW_E_EXISTS, TW_E_CREATE or TW_E_WRITE with the
// reason in *why.
int tw_tape_write_file(const char* path, const uint8_t* bytes, size_t len, bool allow_overwrite,
                       std::string* why);

// True when both names lead to the same existing file.
bool tw_tape_same_file(const char* a, const char* b);
