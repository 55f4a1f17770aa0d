#pragma once
#include <cstddef>

#include "common/aligned.h"
#include "records/spans.h"

// The FREXO text of the spans, its final newline included, in a block of
// exactly *len_out bytes (not NUL-terminated).
int tw_frexo_text(const tw_span_t* spans, int count, int rate, int argc, char** argv,
                  tw_block<char>* text_out, size_t* len_out);

int tw_write_frexo(const tw_span_t* spans, int count, int rate, bool allow_overwrite,
                   const char* filename, bool compress, int argc, char** argv);
