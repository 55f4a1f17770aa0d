#pragma once
#include <cstddef>
#include <cstdint>

#include "records/spans.h"

int csw_append_run(uint8_t** body, size_t* capacity, size_t* fill, int64_t pulse);
int tw_write_csw(const char* filename, const tw_span_t* spans, int count, int rate, int64_t frames,
                 bool allow_overwrite);
