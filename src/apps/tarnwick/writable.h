// Before the decode: can every file the run will write be written?
#pragma once

struct tw_cli_t;

// Each inspection file the settings select, then each output in the order
// the run writes them: a folder that takes no new files (or a file that
// may not be written) ends the run here, with the code and the lines the
// failed write would give at the end of the decode (11).
int tw_check_outputs_writable(const tw_cli_t* settings);
