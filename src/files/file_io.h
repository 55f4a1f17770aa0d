// File access: UTF-8 names, status, whole-file loading, overwrite guard,
// complete writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr int64_t TW_INPUT_MAX_BYTES = 5529600000LL;

struct tw_stat_t {
  uint8_t is_dir;
  uint64_t size;
};

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool tw_utf8_valid(const char* s);

// Opens `name` (open(2) flags; O_CLOEXEC added, mode 0666 for a new
// file) without hanging on a FIFO whose other end nobody holds yet: that
// end is waited for, with a note on standard error when it is a
// terminal, so that a run never stops silently. The descriptor is
// blocking. -1 with errno on failure.
int tw_open_fd(const char* name, int flags);
// A stream opened by UTF-8 name; reading opens through tw_open_fd.
FILE* tw_fopen(const char* name, const char* mode);
int tw_stat_file(const char* name, tw_stat_t* out);
// Loads the whole file (a pipe to its end) into a new block, with a zero
// after its *len_out bytes; an empty file leaves *data_out null.
int tw_read_file(const char* name, uint8_t** data_out, int64_t* len_out);
// overwrite_switch is the program's switch that permits overwriting, named
// in the refusal.
int tw_check_can_write_file(const char* name, bool allow_overwrite, const char* overwrite_switch);
int tw_fwrite_fully(FILE* f, const void* data, size_t len, const char* name);
int tw_write_output_file(const char* name, const void* data, size_t len, bool allow_overwrite,
                         const char* overwrite_switch);
