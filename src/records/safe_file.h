// A file being written whole or not at all (see files/safe_write.h): the
// record lives here because inspection slots, in the settings record,
// carry one.
#pragma once
#include <cstdio>

struct tw_safe_file_t {
  FILE* f;       // where the data goes; null when closed
  char* temp;    // owned: the temporary file; null when writing directly
  char* target;  // owned: the file the temporary replaces (links followed)
};
