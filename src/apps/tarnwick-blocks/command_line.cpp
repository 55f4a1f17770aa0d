/*
 * Turns a tape image into a report of its cassette blocks and, when asked, a UEF, a CSW and an
 * HTML page. The run goes one way: parse fills the options and checks the command line, then the
 * image is read, framed into a stream and parsed into blocks. write_outputs builds the requested
 * files from that stream and those blocks, and the report is printed once they are written. The
 * text about image damage travels along to the report and the HTML page, and it decides the exit
 * status.
 */
#include "apps/tarnwick-blocks/command_line.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/shell.h"
#include "apps/tarnwick-blocks/block_report.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "files/output_set.h"
#include "tape/blocks.h"
#include "tape/csw_writer.h"
#include "tape/files.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tape/layout.h"
#include "tape/uef_writer.h"
#include "tapemap/from_tape.h"
#include "tapemap/html.h"

namespace {

const char PROGRAM[] = "tarnwick-blocks";

// The names are the keys that parse looks up, so a row renamed here must be renamed there too.
// Rows with a value name are read with args.value, the others with args.has.
const tw_app_option OPTIONS[] = {
    {"--json", nullptr, nullptr, "print the report as JSON"},
    {"--uef", nullptr, "FILE", "also write a UEF tape image (gzip-compressed)"},
    {"--uef-good-only", nullptr, nullptr, "leave blocks with a bad CRC out of the UEF image"},
    {"--csw", nullptr, "FILE", "also write a CSW file re-timed to nominal speed"},
    {"--html", nullptr, "FILE", "also write an HTML report with a map of the tape"},
    {"--force", "-!", nullptr, "replace existing output files"},
    {"--help", "-h", nullptr, "show this text"},
    {"--version", nullptr, nullptr, "show the program's version"},
};

// Must stay where parse filled it: input points into input_name's own buffer, so a copied or moved
// object could keep a pointer into the old one. The three output paths are null when their option
// was not given.
struct options {
  const char* input = nullptr;
  const char* uef = nullptr;
  const char* csw = nullptr;
  const char* html = nullptr;
  bool uef_good_only = false;
  bool json = false;
  bool allow_overwrite = false;
  bool help = false;
  bool version = false;
  std::string input_name;
};

void print_help(const char* prog) {
  tw_printf(
      "%s: what did the tape hold?\n"
      "\n"
      "Usage:\n"
      "\n"
      "  %s [options] <tape image>\n"
      "\n"
      "Reads a FREXO, FREXOZ or CSW file written by tarnwick, or a UEF tape\n"
      "image, decodes the cassette blocks in it and reports each one: file\n"
      "name, block number, length, load and execution addresses, flags,\n"
      "header and data CRC, and where it starts in the recording; then each\n"
      "file, complete or with the numbers of its missing or bad blocks,\n"
      "stretches of protected data (framed otherwise than 8N1), and a summary.\n"
      "\n"
      "Options:\n",
      tw_app_version_text(PROGRAM).c_str(), prog);
  tw_app_print_options(OPTIONS);
  tw_printf(
      "\n"
      "Examples:\n"
      "  tarnwick-blocks tape.frexo                   the blocks of a decoded tape\n"
      "  tarnwick-blocks --uef game.uef tape.csw      and a UEF image for an emulator\n"
      "  tarnwick-blocks --json tape.frexoz > r.json  the report for a script\n"
      "\n"
      "A damaged or cut image is reported up to the damage, and the report\n"
      "says where the image ends. Errors go to standard error.\n"
      "\n"
      "Exit status: 0 every block found is good and every file complete;\n"
      "1 a block is bad or missing, no block was found, or the image is\n"
      "damaged; 2 the input cannot be read, the command line is wrong, or an\n"
      "output (the report too) cannot be written.\n");
}

void fail(const std::string& msg) { tw_app_error(PROGRAM, msg); }

bool parse(int argc, char** argv, options* o, std::string* err) {
  tw_app_args args;
  if (!tw_app_parse(OPTIONS, argc, argv, &args, err)) return false;
  o->help = args.has(OPTIONS, "--help");
  o->version = args.has(OPTIONS, "--version");
  o->json = args.has(OPTIONS, "--json");
  o->uef = args.value(OPTIONS, "--uef");
  o->csw = args.value(OPTIONS, "--csw");
  o->html = args.value(OPTIONS, "--html");
  o->uef_good_only = args.has(OPTIONS, "--uef-good-only");
  o->allow_overwrite = args.has(OPTIONS, "--force");
  // Help and version need no tape image, so they leave before the operand and output checks; an
  // option the parser refuses has already ended the run above.
  if (o->help || o->version) return true;
  if (args.operands.size() > 1) {
    *err = "more than one input file given (try --help)";
    return false;
  }
  if (args.operands.empty()) {
    *err = "no input file given (try --help)";
    return false;
  }
  // The operand string dies with args on return, so it is copied before its pointer is taken.
  o->input_name = args.operands[0];
  o->input = o->input_name.c_str();
  if (o->uef_good_only && !o->uef) {
    *err = "--uef-good-only needs --uef";
    return false;
  }
  // Every output is checked before the first is written, so that a
  // refused run leaves nothing behind.
  const char* outs[3] = {o->uef, o->csw, o->html};
  // Same order as outs, because the check below answers with positions in that list; the slot of
  // an unused option stays null instead of being dropped.
  const char* names[3] = {"--uef", "--csw", "--html"};
  for (const char* out : outs) {
    if (out && !tw_utf8_valid(out)) {
      *err = std::string(out) + ": not a valid UTF-8 file name";
      return false;
    }
  }
  const tw_output_check_t c =
      tw_check_output_set({outs[0], outs[1], outs[2]}, {o->input}, o->allow_overwrite);
  // The position is used only when there is a problem, since a null slot cannot become a string.
  const std::string out = c.problem == tw_output_problem::none ? "" : outs[c.out];
  switch (c.problem) {
    case tw_output_problem::none: break;
    case tw_output_problem::is_input:
      *err = out + ": " + names[c.out] + " names the input file";
      return false;
    case tw_output_problem::two_outputs:
      *err = std::string(names[c.out]) + " and " + names[c.other] + " name the same file";
      return false;
    case tw_output_problem::is_dir: *err = out + ": is a directory"; return false;
    case tw_output_problem::exists: *err = out + ": exists (use --force to overwrite)"; return false;
    case tw_output_problem::cannot_write: *err = out + ": " + std::strerror(c.err); return false;
  }
  return true;
}

int build_html(const options& o, const tw_tape_image_t& image, const tw_tape_stream_t& stream,
               const tw_tape_blocks_t& blocks, const std::string& damage, std::vector<uint8_t>* out,
               std::string* err) {
  tw_tapemap_t map;
  tw_tapemap_from_tape(stream, blocks, PROGRAM, &map);
  map.program = tw_app_version_text(PROGRAM);
  map.recordings = {o.input};
  map.input_kind = std::string(tw_tape_format_name(image.format)) + " tape image";
  if (!damage.empty()) map.summary.push_back({"Image damaged", damage});
  std::string html;
  if (tw_tapemap_html(map, &html) != TW_OK) {
    *err = "out of memory";
    return TW_E_OOM;
  }
  out->assign(html.begin(), html.end());
  return TW_OK;
}

// Every output built in memory first, then all replaced together: a run
// that fails leaves the whole earlier set.
bool write_outputs(const options& o, const tw_tape_image_t& image, const tw_tape_stream_t& stream,
                   const tw_tape_blocks_t& blocks, const std::string& damage,
                   std::vector<uint8_t> bytes[3]) {
  std::string err;
  const char* outs[3] = {o.uef, o.csw, o.html};
  int rc = TW_OK;
  // Slots are 0 for UEF, 1 for CSW and 2 for HTML, in bytes as in outs. The first failure ends the
  // loop before any file is written.
  for (int k = 0; k < 3 && rc == TW_OK; ++k) {
    if (!outs[k]) continue;
    if (k == 0) rc = tw_tape_pack_uef(stream, blocks, o.uef_good_only, &bytes[k], &err);
    if (k == 1) rc = tw_tape_build_csw(stream, blocks, false, &bytes[k], &err);
    if (k == 2) rc = build_html(o, image, stream, blocks, damage, &bytes[k], &err);
    if (rc != TW_OK) fail(std::string(outs[k]) + ": " + err);
  }
  if (rc != TW_OK) return false;
  std::vector<tw_output_file_t> set;
  // Leads from a position in set back to its slot, as unused outputs leave no gap there: with just
  // --csw and --html it holds {1, 2}, so bad == 1 means outs[2], the HTML file.
  std::vector<int> which;
  for (int k = 0; k < 3; ++k) {
    if (!outs[k]) continue;
    tw_output_file_t f;
    f.path = outs[k];
    // Points into bytes, which must stay unchanged until the set is written.
    f.data = bytes[k].data();
    f.len = bytes[k].size();
    set.push_back(f);
    which.push_back(k);
  }
  size_t bad = 0;
  rc = tw_write_output_set(set, o.allow_overwrite, &bad);
  if (rc == TW_OK) return true;
  // Saved at once, before a later call can change errno.
  const int why = errno;
  // The out-of-memory code is tested before errno. EEXIST can still turn up although parse looked,
  // if the file appeared in between.
  err = rc == TW_E_OOM      ? "out of memory"
        : why == EEXIST     ? "exists (use --force to overwrite)"
        : rc == TW_E_CREATE ? std::strerror(why)
                            : "write error";
  fail(std::string(outs[which[bad]]) + ": " + err);
  return false;
}

int run(int argc, char** argv) {
  options o;
  std::string err;
  if (!parse(argc, argv, &o, &err)) {
    fail(err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  if (o.help) {
    print_help(argc > 0 && argv[0] ? argv[0] : PROGRAM);
    return TW_BLOCKS_STATUS_GOOD;
  }

  if (o.version) {
    tw_app_print_version(PROGRAM);
    return TW_BLOCKS_STATUS_GOOD;
  }

  // A damaged image is reported up to the damage.
  tw_tape_image_t image;
  int rc = tw_tape_read_image(o.input, &image, &err);
  // A damaged image goes on with what was read. err then holds the reason and becomes damage; from
  // here on an empty damage means a whole image.
  if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) {
    fail(std::string(o.input) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  std::string damage = rc == TW_E_IMAGE_DAMAGED ? err : std::string();
  tw_tape_stream_t stream;
  // Framing has to come first, as the parser works on the framed stream; the outputs below need
  // both results.
  tw_tape_frame_image(image, &stream);
  tw_tape_blocks_t blocks;
  tw_tape_parse_blocks(&stream, &blocks);

  std::vector<uint8_t> bytes[3];
  // Files come before the report: a failed write returns without one, and the lines below can
  // state that a file was written.
  if (!write_outputs(o, image, stream, blocks, damage, bytes)) return TW_BLOCKS_STATUS_FAILED;
  const size_t uef_bytes = bytes[0].size(), csw_bytes = bytes[1].size(),
               html_bytes = bytes[2].size();

  // With --json, nothing about written files or cuts is added here, so a script reads just the
  // report.
  if (o.json) {
    tw_blocks_report_json(o.input, image, blocks, damage);
  } else {
    tw_blocks_report_text(o.input, image, blocks, damage);
    if (o.uef) tw_printf("Wrote UEF file (%zu bytes): %s\n", uef_bytes, o.uef);
    if (o.csw) tw_printf("Wrote CSW file (%zu bytes): %s\n", csw_bytes, o.csw);
    if (o.html) tw_printf("Wrote HTML report (%zu bytes): %s\n", html_bytes, o.html);
    // The note concerns the UEF and CSW alone; with neither asked for, the count is 0 and nothing
    // is printed.
    const long long cut = o.uef || o.csw ? tw_tape_cut_runs(stream) : 0;
    if (cut > 0)
      tw_printf(
          "Note: %lld stretches of carrier or junk longer than five minutes are cut to five "
          "minutes in the UEF and CSW.\n",
          cut);
  }
  tw_flush();
  // Damage outranks the blocks: even if those before it all read good, the status is 1.
  return damage.empty() ? tw_tape_blocks_status(blocks) : TW_BLOCKS_STATUS_DAMAGED;
}

}  // namespace

int tw_blocks_main(int argc, char** argv) { return tw_app_main(PROGRAM, run, argc, argv); }
