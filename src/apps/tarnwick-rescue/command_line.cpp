/*
 * Reads the command line into tr_options, prints the help and works out the common name of an
 * output set. tr_parse_cli answers with an action, so the caller decides what to print and which
 * status to return. The names are worked out separately by tr_output_base, once per set, from the
 * -o value and a recording's path. tr_names_folder is shared by both, so the check of -o under
 * --each and the naming agree on what a folder is.
 */
#include "apps/tarnwick-rescue/command_line.h"

#include <sys/stat.h>

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "app/options.h"
#include "common/console.h"
#include "rescue/image_take.h"
#include "rescue/passes.h"

namespace {

const tw_app_option OPTIONS[] = {
    {"-o", nullptr, "BASE", "names of the outputs (BASE.uef, BASE.csw, BASE.json)"},
    {"--force", nullptr, nullptr, "replace existing outputs"},
    {"--each", nullptr, nullptr, "one output set per recording (a batch), not one merged tape"},
    {"--merge", nullptr, nullptr, "merge recordings even when they share no block"},
    {"--keep-bad", nullptr, nullptr, "put bad blocks into the UEF too"},
    {"--no-repair", nullptr, nullptr, "keep only blocks some pass read good"},
    {"--frexo", nullptr, nullptr, "also write BASE.frexo of the merged tape"},
    {"--no-csw", nullptr, nullptr, "write no CSW file"},
    {"--html", nullptr, "FILE", "also write the tape map: one HTML page, opens offline"},
    {"--passes", nullptr, "LIST", "the passes to run, comma-separated (default: the marked ones)"},
    {"--jobs", nullptr, "N", "passes at once (default: TW_THREADS, else one per core)"},
    {"--json", nullptr, nullptr, "print the report on standard output instead of the summary"},
    {"--quiet", "-q", nullptr, "print nothing but errors"},
    {"--help", "-h", nullptr, "this text"},
    {"--version", nullptr, nullptr, "the program's version"},
};

// Extensions of the files the program writes: a BASE ending in one of them
// means the set, not a name to add to.
const char* const OWN_EXTENSIONS[] = {".uef", ".csw", ".json", ".frexo"};

// Drops the last extension only. A dot in a folder's name or directly after the last slash does
// not count: "a.b/tape" and "dir/.tape" come back whole, while "dir/tape.wav" gives "dir/tape".
std::string without_extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return path.substr(0, dot);
  return path;
}

}  // namespace

// A trailing slash is enough without looking at the disk, so that folder need not exist. Without
// the slash, a path that stat cannot read counts as no folder.
bool tr_names_folder(const std::string& base) {
  struct stat st {};
  return !base.empty() &&
         (base.back() == '/' || (stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
}

// With the recording "takes/side1.wav", an empty base gives "takes/side1" and the base "out/"
// gives "out/side1".
std::string tr_output_base(const std::string& base, const std::string& recording) {
  if (base.empty()) return without_extension(recording);
  if (tr_names_folder(base)) {
    const size_t slash = recording.rfind('/');
    const std::string leaf = slash == std::string::npos ? recording : recording.substr(slash + 1);
    return base + (base.back() == '/' ? "" : "/") + without_extension(leaf);
  }
  for (const char* ext : OWN_EXTENSIONS) {
    const size_t n = std::strlen(ext);
    // The length test comes first, as it keeps the offset from wrapping below zero and leaves a
    // bare ".uef" alone. Case is ignored, so "game.UEF" gives "game".
    if (base.size() <= n || strcasecmp(base.c_str() + base.size() - n, ext)) continue;
    // What is left must name a file: not "", ".", ".." nor a folder.
    const std::string stem = base.substr(0, base.size() - n);
    const size_t slash = stem.rfind('/');
    const std::string leaf = slash == std::string::npos ? stem : stem.substr(slash + 1);
    // For "dir/.uef" the leaf is empty, so the base is kept as it was given.
    if (!leaf.empty() && leaf != "." && leaf != "..") return stem;
  }
  return base;
}

void tr_print_help(const char* prog) {
  tw_printf(
      "Usage: %s [options] RECORDING...\n"
      "\n"
      "Gets every block of a cassette tape back from one or more recordings of\n"
      "it: several decoding passes over each recording, blocks matched across\n"
      "passes and recordings, the majority kept where good copies differ, and\n"
      "damaged blocks repaired from the soft values of all of them where the\n"
      "checks allow it. Writes BASE.uef (good and repaired blocks, for\n"
      "emulators), BASE.csw (re-timed) and BASE.json (the report), BASE being\n"
      "the first recording's name without its extension. A BASE that names a\n"
      "folder (or ends in /) puts the set in it, named after the recording.\n"
      "\n"
      "Options:\n",
      prog);
  tw_app_print_options(OPTIONS);
  tw_printf(
      "\n"
      "Passes:\n");
  for (int i = 0; i < tr_pass_count; ++i)
    tw_printf("  %c %-10s %s\n", tr_pass_table[i].by_default ? '*' : ' ', tr_pass_table[i].name,
              tr_pass_table[i].options);
  tw_printf(
      "\n"
      "Load the result in an emulator, or make audio of it again with\n"
      "  castool convert bbc BASE.uef out.wav\n"
      "\n"
      "Exit status: 0 every file on the tape is complete; 1 a block is missing\n"
      "or bad; 2 unusable input or command line, or an output (the report too)\n"
      "not written. A batch exits with the worst of its recordings.\n");
}

tr_cli_action tr_parse_cli(int argc, char** argv, tr_options* o, std::string* err) {
  tw_app_args args;
  if (!tw_app_parse(OPTIONS, argc, argv, &args, err)) return tr_cli_action::refused;
  auto has = [&](const char* name) { return args.has(OPTIONS, name); };
  o->inputs = args.operands;
  o->force = has("--force");
  o->quiet = has("--quiet");
  o->json = has("--json");
  o->each = has("--each");
  o->merge = has("--merge");
  o->no_repair = has("--no-repair");
  o->keep_bad = has("--keep-bad");
  o->frexo = has("--frexo");
  o->no_csw = has("--no-csw");
  // Options not given leave the caller's defaults in place.
  if (const char* v = args.value(OPTIONS, "-o")) o->base = v;
  if (const char* v = args.value(OPTIONS, "--html")) o->html = v;
  if (const char* v = args.value(OPTIONS, "--jobs")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // Refuses text without digits, trailing characters such as "8x", and numbers out of range; a
    // number too big for long comes back as LONG_MAX or LONG_MIN and fails the range test.
    if (end == v || *end || n < 1 || n > 256) {
      *err = std::string("--jobs takes a number from 1 to 256, not \"") + v + "\"";
      return tr_cli_action::refused;
    }
    o->jobs = static_cast<int>(n);
  }
  if (const char* v = args.value(OPTIONS, "--passes")) {
    o->passes.clear();
    std::string list = v;
    size_t p = 0;
    // Using <= lets an empty item after a trailing comma be looked up too, instead of being
    // skipped. For "a,b" p goes 0, 2, 4 and stops, as the size is 3.
    while (p <= list.size()) {
      size_t q = list.find(',', p);
      if (q == std::string::npos) q = list.size();
      std::string name = list.substr(p, q - p);
      int row = tr_pass_find(name.c_str());
      if (row < 0) {
        *err = "unknown pass \"" + name + "\" (see --help)";
        return tr_cli_action::refused;
      }
      // Tape images among the inputs take it by themselves; it decodes nothing.
      if (tr_pass_table[row].decoder == tr_decode_image) {
        *err = "pass \"image\" is taken by the tape images among the inputs; choose a decoder";
        return tr_cli_action::refused;
      }
      // Rows are kept in the order typed, and a name given twice is added twice.
      o->passes.push_back(row);
      p = q + 1;
    }
  } else {
    o->passes = tr_default_passes();
  }
  // Comes after the option values, so a bad --jobs is refused even beside --help, but before the
  // input checks, so help needs no recording.
  if (has("--help")) return tr_cli_action::help;
  if (has("--version")) return tr_cli_action::version;
  if (o->inputs.empty()) {
    *err = "no recording given (see --help)";
    return tr_cli_action::refused;
  }
  // One plain base for several recordings would give every set the same names; a folder works
  // because each set is then named after its recording.
  if (o->each && !o->base.empty() && o->inputs.size() > 1 && !tr_names_folder(o->base)) {
    *err = "-o names one output set; --each makes one per recording (give -o a folder)";
    return tr_cli_action::refused;
  }
  if (o->each && !o->html.empty() && o->inputs.size() > 1) {
    *err = "--html names one page; --each makes one output set per recording";
    return tr_cli_action::refused;
  }
  return tr_cli_action::run;
}
