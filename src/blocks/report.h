// The block report, as text for people and as JSON for scripts; both go
// to standard output through the console module.
#pragma once
#include <string>

#include "blocks/decoder.h"
#include "blocks/tape.h"

// A tape file name as shown in text: printable ASCII as it is, every other
// byte (and the backslash) as \xNN.
std::string tb_name_text(const std::string& name);
// A JSON string literal with the quotes. Bytes 0x80 and above are kept
// when `utf8` (paths), else written as \u00NN (tape names are bytes).
std::string tb_json_string(const std::string& s, bool utf8);

void tb_report_text(const char* input, const tb_tape& tape, const tb_decoded& d);
void tb_report_json(const char* input, const tb_tape& tape, const tb_decoded& d);
