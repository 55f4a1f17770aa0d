// The command line of tarnwick-rescue.
#pragma once
#include <string>

#include "rescue/rescue.h"

enum class tr_cli_action { run, help, version, refused };

// Fills *o; a refusal has its message in *err.
tr_cli_action tr_parse_cli(int argc, char** argv, tr_options* o, std::string* err);
void tr_print_help(const char* prog);
