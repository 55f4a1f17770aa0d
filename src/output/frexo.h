#pragma once
#include "records/spans.h"

int tw_write_frexo(const tw_span_t* spans, int count, int rate, bool allow_overwrite,
                   const char* filename, bool compress, int argc, char** argv);
