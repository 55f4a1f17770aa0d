/*
 * Turns the command line into a tr_options and prints the help text. The parser walks the
 * arguments once from left to right, writing each option into the options as it meets it, and only
 * then settles help, version, missing input and options that clash. The result is an action for
 * the caller, and each refusal leaves its reason in *err. Passes are kept as the row numbers
 * tr_pass_find gives, not as names.
 */
#include "rescue/cli.h"

#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "rescue/passes.h"

void tr_print_help(const char* prog) {
  // The text is a printf format whose one argument is prog, so a literal percent sign added to it
  // must be doubled.
  tw_printf(
      "Usage: %s [options] RECORDING...\n"
      "\n"
      "Gets every block of a cassette tape back from one or more recordings of\n"
      "it: several decoding passes over each recording, blocks matched across\n"
      "passes and recordings, the majority kept where good copies differ, and\n"
      "damaged blocks repaired from the soft values of all of them where the\n"
      "checks allow it. Writes BASE.uef (good and repaired blocks, for\n"
      "emulators), BASE.csw (re-timed) and BASE.json (the report), BASE being\n"
      "the first recording's name without its extension.\n"
      "\n"
      "Options:\n"
      "  -o BASE        names of the outputs (BASE.uef, BASE.csw, BASE.json)\n"
      "  --force        replace existing outputs\n"
      "  --each         one output set per recording (a batch), not one merged tape\n"
      "  --merge        merge a recording that shares no block with the others too\n"
      "  --keep-bad     put bad blocks into the UEF too\n"
      "  --no-repair    keep only blocks some pass read good\n"
      "  --frexo        also write BASE.frexo of the merged tape\n"
      "  --no-csw       write no CSW file\n"
      "  --html FILE    also write the tape map: one HTML page, opens offline\n"
      "  --passes LIST  the passes to run, comma-separated (default: the marked ones)\n"
      "  --jobs N       passes at once (default: TW_THREADS, else one per core)\n"
      "  --json         print the report on standard output instead of the summary\n"
      "  --quiet        print nothing but errors\n"
      "  --help         this text\n"
      "  --version      the program's version\n"
      "\n"
      "Passes:\n",
      prog);
  // The star put before a by_default row is the mark that the text on --passes refers to.
  for (int i = 0; i < tr_pass_count; ++i)
    tw_printf("  %c %-10s %s\n", tr_pass_table[i].by_default ? '*' : ' ', tr_pass_table[i].name,
              tr_pass_table[i].options);
  tw_printf(
      "\n"
      "Load the result in an emulator, or make audio of it again with\n"
      "  castool convert bbc BASE.uef out.wav\n"
      "\n"
      "Exit status: 0 every file on the tape is complete; 1 a block is missing\n"
      "or bad; 2 unusable input or command line.\n");
}

// On a refusal *o keeps whatever the earlier arguments set, so it is complete only when the action
// is run.
tr_cli_action tr_parse_cli(int argc, char** argv, tr_options* o, std::string* err) {
  bool help = false, version = false, passes_given = false;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Takes the next argument whatever it looks like and moves i past it: "-o --force" names the
    // base "--force" and does not set force.
    auto value = [&](const char** into) {
      if (i + 1 >= argc) {
        *err = std::string("option ") + a + " needs a value";
        return false;
      }
      *into = argv[++i];
      return true;
    };
    const char* v = nullptr;
    // A lone "-" and an empty argument count as recordings, as does everything after "--".
    if (options_end || a[0] != '-' || a[1] == '\0') {
      o->inputs.push_back(a);
    } else if (!std::strcmp(a, "--")) {
      options_end = true;
    } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
      help = true;
    } else if (!std::strcmp(a, "--version")) {
      version = true;
    } else if (!std::strcmp(a, "--force")) {
      o->force = true;
    } else if (!std::strcmp(a, "--quiet") || !std::strcmp(a, "-q")) {
      o->quiet = true;
    } else if (!std::strcmp(a, "--json")) {
      o->json = true;
    } else if (!std::strcmp(a, "--each")) {
      o->each = true;
    } else if (!std::strcmp(a, "--merge")) {
      o->merge = true;
    } else if (!std::strcmp(a, "--no-repair")) {
      o->no_repair = true;
    } else if (!std::strcmp(a, "--keep-bad")) {
      o->keep_bad = true;
    } else if (!std::strcmp(a, "--frexo")) {
      o->frexo = true;
    } else if (!std::strcmp(a, "--no-csw")) {
      o->no_csw = true;
    } else if (!std::strcmp(a, "-o")) {
      if (!value(&v)) return tr_cli_action::refused;
      // An empty base stands for "not given" in the --each check below.
      if (!*v) {
        *err = "-o needs a name";
        return tr_cli_action::refused;
      }
      o->base = v;
    } else if (!std::strcmp(a, "--html")) {
      if (!value(&v)) return tr_cli_action::refused;
      o->html = v;
    } else if (!std::strcmp(a, "--jobs")) {
      if (!value(&v)) return tr_cli_action::refused;
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      // end == v catches a value without digits, *end one with a tail such as "4x"; a number too
      // big for long comes back as LONG_MAX and fails the range.
      if (end == v || *end || n < 1 || n > 256) {
        *err = std::string("--jobs takes a number from 1 to 256, not \"") + v + "\"";
        return tr_cli_action::refused;
      }
      o->jobs = static_cast<int>(n);
    } else if (!std::strcmp(a, "--passes")) {
      if (!value(&v)) return tr_cli_action::refused;
      passes_given = true;
      // A second --passes replaces the first list, it does not add to it.
      o->passes.clear();
      std::string list = v;
      size_t p = 0;
      // With <=, a trailing comma still yields a last, empty name to look up: "a," has size 2, and
      // after "a" p is 2. The last name sets p to size + 1, which ends the loop.
      while (p <= list.size()) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        std::string name = list.substr(p, q - p);
        int row = tr_pass_find(name.c_str());
        if (row < 0) {
          *err = "unknown pass \"" + name + "\" (see --help)";
          return tr_cli_action::refused;
        }
        o->passes.push_back(row);
        p = q + 1;
      }
    } else {
      *err = std::string("unknown option ") + a + " (see --help)";
      return tr_cli_action::refused;
    }
  }
  // Checked after the loop, so a bad option anywhere is refused even beside --help, while --help
  // needs no recording and wins over --version.
  if (help) return tr_cli_action::help;
  if (version) return tr_cli_action::version;
  if (o->inputs.empty()) {
    *err = "no recording given (see --help)";
    return tr_cli_action::refused;
  }
  // With a single recording --each makes one set, so a name for it is no conflict.
  if (o->each && !o->base.empty() && o->inputs.size() > 1) {
    *err = "-o names one output set; --each makes one per recording";
    return tr_cli_action::refused;
  }
  if (o->each && !o->html.empty() && o->inputs.size() > 1) {
    *err = "--html names one page; --each makes one output set per recording";
    return tr_cli_action::refused;
  }
  if (!passes_given) o->passes = tr_default_passes();
  return tr_cli_action::run;
}
