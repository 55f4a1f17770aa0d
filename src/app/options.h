// The command line of a companion program: one table of options that
// both parses the arguments and makes the option lines of the help text.
#pragma once
#include <span>
#include <string>
#include <vector>

struct tw_app_option {
  const char* name;   // "--uef", or a short one such as "-o"
  const char* alias;  // another spelling ("-!", "-h"), or null
  const char* value;  // what the value is called in the help ("FILE"); null for a switch
  const char* help;
};

// What the arguments gave: per table row, its value ("" for a switch) or
// null when absent; the operands in order.
struct tw_app_args {
  std::vector<const char*> given;
  std::vector<std::string> operands;
  bool has(std::span<const tw_app_option> table, const char* name) const;
  const char* value(std::span<const tw_app_option> table, const char* name) const;
};

// Parses argv[1..]. `--` ends the options; a lone `-` is an operand. An
// option given twice, an unknown one, a missing or empty value is refused
// with the reason in *err.
bool tw_app_parse(std::span<const tw_app_option> table, int argc, char** argv, tw_app_args* out,
                  std::string* err);

// The option lines of the help text, aligned.
void tw_app_print_options(std::span<const tw_app_option> table);
