// The command line of tarnwick-rescue.
#pragma once
#include <string>

#include "rescue/rescue.h"

enum class tr_cli_action { run, help, version, refused };

// Fills *o; a refusal has its message in *err.
tr_cli_action tr_parse_cli(int argc, char** argv, tr_options* o, std::string* err);
void tr_print_help(const char* prog);

// True when BASE names a folder: it ends in '/' or is one.
bool tr_names_folder(const std::string& base);
// The outputs' common name for a recording: BASE (-o; "" when not given),
// without one of the program's own extensions; a folder means "in it,
// named after the recording"; no BASE, the recording's name without its
// extension.
std::string tr_output_base(const std::string& base, const std::string& recording);
