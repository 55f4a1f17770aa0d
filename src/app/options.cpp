/*
 * Parses a command line against an option table and prints help lines from the same table. Parsing
 * stores each value under its row index, and lookup turns a name or alias back into that index, so
 * both need the same table in the same order. Values point into argv, which must outlive them.
 */
#include "app/options.h"

#include <algorithm>
#include <cstring>

#include "common/console.h"

namespace {

int row_of(std::span<const tw_app_option> table, const char* a) {
  for (size_t r = 0; r < table.size(); ++r)
    if (!std::strcmp(a, table[r].name) || (table[r].alias && !std::strcmp(a, table[r].alias)))
      return static_cast<int>(r);
  return -1;
}

std::string spelling(const tw_app_option& o) {
  // A shorter alias goes first, as in "-h, --help"; otherwise the name leads.
  std::string s = o.alias && std::strlen(o.alias) < std::strlen(o.name)
                      ? std::string(o.alias) + ", " + o.name
                      : std::string(o.name) + (o.alias ? std::string(", ") + o.alias : "");
  if (o.value) s += std::string(" ") + o.value;
  return s;
}

}  // namespace

bool tw_app_args::has(std::span<const tw_app_option> table, const char* name) const {
  return value(table, name) != nullptr;
}

const char* tw_app_args::value(std::span<const tw_app_option> table, const char* name) const {
  const int r = row_of(table, name);
  // Null also covers a name that is not in the table and arguments that were never parsed.
  return r >= 0 && static_cast<size_t>(r) < given.size() ? given[static_cast<size_t>(r)] : nullptr;
}

bool tw_app_parse(std::span<const tw_app_option> table, int argc, char** argv, tw_app_args* out,
                  std::string* err) {
  out->given.assign(table.size(), nullptr);
  out->operands.clear();
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An empty argument counts as an operand, and so does a second "--".
    if (options_end || a[0] != '-' || a[1] == '\0') {
      out->operands.emplace_back(a);
      continue;
    }
    if (!std::strcmp(a, "--")) {
      options_end = true;
      continue;
    }
    const int r = row_of(table, a);
    if (r < 0) {
      *err = std::string("unknown option ") + a + " (try --help)";
      return false;
    }
    const tw_app_option& o = table[static_cast<size_t>(r)];
    // The last of two would win silently; the user meant one of them.
    if (out->given[static_cast<size_t>(r)]) {
      *err = std::string(o.name) + " is given more than once";
      return false;
    }
    // Not null, so that has() and the duplicate test see a switch as given.
    const char* v = "";
    if (o.value) {
      if (i + 1 >= argc) {
        *err = std::string(o.name) + " needs a value (" + o.value + ")";
        return false;
      }
      // The next argument is taken even if it starts with a dash: "-o --uef" gives -o the value
      // "--uef".
      v = argv[++i];
      if (!*v) {
        *err = std::string(o.name) + " needs a value (" + o.value + "), not an empty one";
        return false;
      }
    }
    out->given[static_cast<size_t>(r)] = v;
  }
  return true;
}

void tw_app_print_options(std::span<const tw_app_option> table) {
  size_t width = 0;
  for (const tw_app_option& o : table) width = std::max(width, spelling(o).size());
  for (const tw_app_option& o : table)
    tw_printf("  %-*s  %s\n", static_cast<int>(width), spelling(o).c_str(), o.help);
}
