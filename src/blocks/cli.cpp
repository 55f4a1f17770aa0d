#include "blocks/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/options.h"
#include "app/shell.h"
#include "blocks/report.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "files/safe_write.h"
#include "tape/blocks.h"
#include "tape/csw_writer.h"
#include "tape/files.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tape/output_file.h"
#include "tape/uef_writer.h"
#include "tapemap/from_tape.h"
#include "tapemap/html.h"

namespace {

const char PROGRAM[] = "tarnwick-blocks";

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
      "Reads a FREXO, FREXOZ or CSW file written by tarnwick, decodes the\n"
      "cassette blocks in it and reports each one: file name, block number,\n"
      "length, load and execution addresses, flags, header and data CRC, and\n"
      "where it starts in the recording; then each file, complete or with the\n"
      "numbers of its missing or bad blocks, and a summary.\n"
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
  if (o->help || o->version) return true;
  if (args.operands.size() > 1) {
    *err = "more than one input file given (try --help)";
    return false;
  }
  if (args.operands.empty()) {
    *err = "no input file given (try --help)";
    return false;
  }
  o->input_name = args.operands[0];
  o->input = o->input_name.c_str();
  if (o->uef_good_only && !o->uef) {
    *err = "--uef-good-only needs --uef";
    return false;
  }
  const char* outs[3] = {o->uef, o->csw, o->html};
  const char* names[3] = {"--uef", "--csw", "--html"};
  for (int k = 0; k < 3; ++k) {
    if (outs[k] && tw_tape_same_file(outs[k], o->input)) {
      *err = std::string(outs[k]) + ": " + names[k] + " names the input file";
      return false;
    }
    for (int j = 0; j < k; ++j) {
      if (outs[j] && outs[k] && tw_tape_same_file(outs[j], outs[k])) {
        *err = std::string(names[j]) + " and " + names[k] + " name the same file";
        return false;
      }
    }
  }
  // Every output is checked before the first is written, so that a
  // refused run leaves nothing behind.
  for (const char* out : outs) {
    if (!out) continue;
    if (!tw_utf8_valid(out)) {
      *err = std::string(out) + ": not a valid UTF-8 file name";
      return false;
    }
    struct stat st {};
    if (stat(out, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        *err = std::string(out) + ": is a directory";
        return false;
      }
      if (!o->allow_overwrite) {
        *err = std::string(out) + ": exists (use --force to overwrite)";
        return false;
      }
    }
    if (tw_safe_check_writable(out) != TW_OK) {
      *err = std::string(out) + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int write_html(const options& o, const tw_tape_image_t& image, const tw_tape_stream_t& stream,
               const tw_tape_blocks_t& blocks, const std::string& damage, size_t* bytes,
               std::string* err) {
  tw_tapemap_t map;
  tw_tapemap_from_tape(stream, blocks, PROGRAM, &map);
  map.program = tw_app_version_text(PROGRAM);
  map.recordings = {o.input};
  map.input_kind = std::string(tw_tape_format_name(image.format)) + " tape image";
  if (!damage.empty()) map.summary.push_back({"Image damaged", damage});
  return tw_tapemap_write(o.html, map, o.allow_overwrite, "--force", bytes, err);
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
  if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) {
    fail(std::string(o.input) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  std::string damage = rc == TW_E_IMAGE_DAMAGED ? err : std::string();
  tw_tape_stream_t stream;
  tw_tape_frame_image(image, &stream);
  tw_tape_blocks_t blocks;
  tw_tape_parse_blocks(&stream, &blocks);

  size_t uef_bytes = 0, csw_bytes = 0, html_bytes = 0;
  if (o.uef && tw_tape_write_uef(o.uef, stream, blocks, o.uef_good_only, o.allow_overwrite,
                                 &uef_bytes, &err) != TW_OK) {
    fail(std::string(o.uef) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  if (o.csw && tw_tape_write_csw(o.csw, stream, blocks, false, o.allow_overwrite, &csw_bytes,
                                 &err) != TW_OK) {
    fail(std::string(o.csw) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  if (o.html && write_html(o, image, stream, blocks, damage, &html_bytes, &err) != TW_OK) {
    fail(std::string(o.html) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }

  if (o.json) {
    tw_blocks_report_json(o.input, image, blocks, damage);
  } else {
    tw_blocks_report_text(o.input, image, blocks, damage);
    if (o.uef) tw_printf("Wrote UEF file (%zu bytes): %s\n", uef_bytes, o.uef);
    if (o.csw) tw_printf("Wrote CSW file (%zu bytes): %s\n", csw_bytes, o.csw);
    if (o.html) tw_printf("Wrote HTML report (%zu bytes): %s\n", html_bytes, o.html);
  }
  tw_flush();
  return damage.empty() ? tw_tape_blocks_status(blocks) : TW_BLOCKS_STATUS_DAMAGED;
}

}  // namespace

int tw_blocks_main(int argc, char** argv) { return tw_app_main(PROGRAM, run, argc, argv); }
