#pragma once

struct tw_cli_t;

int tw_process_main(tw_cli_t* settings, int argc, char** argv);
