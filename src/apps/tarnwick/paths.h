// Pre-run checks of every path a run will touch.
#pragma once

struct tw_cli_t;

int tw_check_output_paths(const tw_cli_t* settings);
// New heap string (tw_alloc) owned by the caller on success.
int tw_make_fully_qualified_path(const char* path, char** out);
