/*
 * Runs the block-reporting command from its arguments to its exit status. The arguments fill one
 * options record; the image is then read, framed into a stream and parsed into blocks, and the
 * optional output files and the report are made from those results. Output files are written
 * before the report, so a failed write gives an error in place of a report. Damage to the image
 * does not stop the run, but it decides the exit status.
 */
#include "blocks/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "blocks/report.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/version.h"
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

// The file names point into argv and are not copied; null means the option was not given.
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
};

// The text is a printf format: its two %s take the version and then the program name, and a
// literal percent sign added here must be doubled.
void print_help(const char* prog) {
  tw_printf(
      "%s (tarnwick-blocks): what did the tape hold?\n"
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
      "Options:\n"
      "  --json                print the report as JSON\n"
      "  --uef <filename>      also write a UEF tape image (gzip-compressed)\n"
      "  --uef-good-only       leave blocks with a bad CRC out of the UEF image\n"
      "  --csw <filename>      also write a CSW file re-timed to nominal speed\n"
      "  --html <filename>     also write an HTML report with a map of the tape\n"
      "  -!                    allow overwriting of output files\n"
      "  -h, --help            show this text\n"
      "  --version             show the program's version\n"
      "\n"
      "Examples:\n"
      "  tarnwick-blocks tape.frexo                   the blocks of a decoded tape\n"
      "  tarnwick-blocks --uef game.uef tape.csw      and a UEF image for an emulator\n"
      "  tarnwick-blocks --json tape.frexoz > r.json  the report for a script\n"
      "\n"
      "A damaged or cut image is reported up to the damage, and the report\n"
      "says where the image ends.\n"
      "\n"
      "Exit status: 0 every block found is good and every file complete;\n"
      "1 a block is bad or missing, no block was found, or the image is\n"
      "damaged; 2 the input cannot be read, the command line is wrong, or an\n"
      "output cannot be written.\n",
      TW_VERSION_TEXT, prog);
}

// Under --json the error becomes a JSON object, so that a script reading the output can still
// parse it.
void fail(const options& o, const std::string& msg) {
  if (o.json)
    tw_printf("{\"error\": %s}\n", tw_blocks_json_string(msg, true).c_str());
  else
    tw_printf("E: %s\n", msg.c_str());
  tw_flush();
}

// Stops at the first problem and leaves its text in err. Beyond reading the arguments it also
// looks at the file system, so a true result means the output paths have passed their checks too.
bool parse(int argc, char** argv, options* o, std::string* err) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Advancing i makes the loop skip the name: with --uef at i = 1, the name is taken from 2 and
    // the loop goes on at 3.
    auto value = [&](const char** into) {
      if (i + 1 >= argc) {
        *err = std::string("option ") + a + " needs a file name";
        return false;
      }
      *into = argv[++i];
      return true;
    };
    if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
      o->help = true;
    } else if (!std::strcmp(a, "--version")) {
      o->version = true;
    } else if (!std::strcmp(a, "--json")) {
      o->json = true;
    } else if (!std::strcmp(a, "--uef")) {
      if (!value(&o->uef)) return false;
    } else if (!std::strcmp(a, "--csw")) {
      if (!value(&o->csw)) return false;
    } else if (!std::strcmp(a, "--html")) {
      if (!value(&o->html)) return false;
    } else if (!std::strcmp(a, "--uef-good-only")) {
      o->uef_good_only = true;
    } else if (!std::strcmp(a, "-!")) {
      o->allow_overwrite = true;
    } else if (a[0] == '-' && a[1] != '\0') {
      *err = std::string("unknown option ") + a + " (try -h)";
      return false;
    } else if (o->input) {
      *err = "more than one input file given (try -h)";
      return false;
    } else {
      // A lone "-" also lands here, as the option test wants a second character.
      o->input = a;
    }
  }
  // Help and version need no input file, so the checks below are skipped; a bad option anywhere in
  // the arguments has already failed by now.
  if (o->help || o->version) return true;
  if (!o->input) {
    *err = "no input file given (try -h)";
    return false;
  }
  if (o->uef_good_only && !o->uef) {
    *err = "--uef-good-only needs --uef";
    return false;
  }
  const char* outs[3] = {o->uef, o->csw, o->html};
  const char* names[3] = {"--uef", "--csw", "--html"};
  for (int k = 0; k < 3; ++k) {
    // This comes ahead of the overwrite test, so -! does not lift it.
    if (outs[k] && tw_tape_same_file(outs[k], o->input)) {
      *err = std::string("output ") + outs[k] + " is the input file";
      return false;
    }
    // Looking only at earlier outputs tests each pair once: k = 2 is compared with 0 and 1, k = 0
    // with nothing.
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
    struct stat st {};
    // A failed stat is taken as "no such file yet"; other causes are left to the writability check
    // below.
    if (stat(out, &st) == 0) {
      // Refused even with -!, which only permits replacing files.
      if (S_ISDIR(st.st_mode)) {
        *err = std::string(out) + ": is a directory";
        return false;
      }
      if (!o->allow_overwrite) {
        *err = std::string(out) + ": exists (use -! to overwrite)";
        return false;
      }
    }
    // Reached for new files and for existing ones that -! allows to be replaced.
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
  tw_tapemap_from_tape(stream, blocks, "tarnwick-blocks", &map);
  // Set after the conversion, so that these values are the ones that stand in the written map.
  map.program = std::string(TW_VERSION_TEXT) + " (tarnwick-blocks)";
  map.recordings = {o.input};
  map.input_kind = std::string(tw_tape_format_name(image.format)) + " tape image";
  if (!damage.empty()) map.summary.push_back({"Image damaged", damage});
  return tw_tapemap_write(o.html, map, o.allow_overwrite, "-!", bytes, err);
}

int run(int argc, char** argv) {
  options o;
  std::string err;
  // Looked for ahead of parsing, because parse stops at the first error: with "--bogus --json" it
  // would never reach --json, and the error would come out as plain text.
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--json")) o.json = true;
  if (!parse(argc, argv, &o, &err)) {
    fail(o, err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  // Help wins when --version is given as well.
  if (o.help) {
    print_help(argc > 0 && argv[0] ? argv[0] : "tarnwick-blocks");
    return TW_BLOCKS_STATUS_GOOD;
  }

  if (o.version) {
    tw_printf("%s (tarnwick-blocks)\n", TW_VERSION_TEXT);
    tw_flush();
    return TW_BLOCKS_STATUS_GOOD;
  }

  // A damaged image is reported up to the damage.
  tw_tape_image_t image;
  int rc = tw_tape_read_image(o.input, &image, &err);
  if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) {
    fail(o, std::string(o.input) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  // From here on this text, not rc, tells whether the image is damaged. It is copied because the
  // writers below reuse err.
  std::string damage = rc == TW_E_IMAGE_DAMAGED ? err : std::string();
  tw_tape_stream_t stream;
  // Framing fills the stream that the block parser then works on, so the order is fixed; the UEF,
  // CSW and HTML writers need both results.
  tw_tape_frame_image(image, &stream);
  tw_tape_blocks_t blocks;
  tw_tape_parse_blocks(&stream, &blocks);

  size_t uef_bytes = 0, csw_bytes = 0, html_bytes = 0;
  // An output that was not asked for is skipped by the null test. A failure ends the run before
  // the later outputs and the report, and outputs already written stay in place.
  if (o.uef && tw_tape_write_uef(o.uef, stream, blocks, o.uef_good_only, o.allow_overwrite,
                                 &uef_bytes, &err) != TW_OK) {
    fail(o, std::string(o.uef) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  if (o.csw && tw_tape_write_csw(o.csw, stream, blocks, false, o.allow_overwrite, &csw_bytes,
                                 &err) != TW_OK) {
    fail(o, std::string(o.csw) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }
  if (o.html && write_html(o, image, stream, blocks, damage, &html_bytes, &err) != TW_OK) {
    fail(o, std::string(o.html) + ": " + err);
    return TW_BLOCKS_STATUS_FAILED;
  }

  // The "Wrote" lines belong to the text report only, as they would break the JSON output.
  if (o.json) {
    tw_blocks_report_json(o.input, image, blocks, damage);
  } else {
    tw_blocks_report_text(o.input, image, blocks, damage);
    if (o.uef) tw_printf("Wrote UEF file (%zu bytes): %s\n", uef_bytes, o.uef);
    if (o.csw) tw_printf("Wrote CSW file (%zu bytes): %s\n", csw_bytes, o.csw);
    if (o.html) tw_printf("Wrote HTML report (%zu bytes): %s\n", html_bytes, o.html);
  }
  tw_flush();
  // Damage outranks the block status: even if every block found is good, a damaged image does not
  // return the good status.
  return damage.empty() ? tw_tape_blocks_status(blocks) : TW_BLOCKS_STATUS_DAMAGED;
}

}  // namespace

int tw_blocks_main(int argc, char** argv) {
  // Memory runs out only on absurd input; say so instead of aborting.
  try {
    // Only running out of memory is caught here; any other exception goes on to the caller.
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Leaving run has already released its image, stream and blocks, and a fixed text needs no
    // std::string, which fail would have to build.
    tw_printf("E: out of memory\n");
    tw_flush();
    return TW_BLOCKS_STATUS_FAILED;
  }
}
