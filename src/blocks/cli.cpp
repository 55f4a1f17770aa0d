#include "blocks/cli.h"

#include <cstring>
#include <new>
#include <string>

#include "blocks/csw_writer.h"
#include "blocks/decoder.h"
#include "blocks/image_file.h"
#include "blocks/reader.h"
#include "blocks/report.h"
#include "blocks/uef_writer.h"
#include "common/console.h"
#include "common/version.h"

namespace {

struct options {
  const char* input = nullptr;
  const char* uef = nullptr;
  const char* csw = nullptr;
  bool uef_good_only = false;
  bool json = false;
  bool allow_overwrite = false;
  bool help = false;
};

void print_help(const char* prog) {
  tw_printf(
      "%s (tarnwick-blocks): what did the tape hold?\n"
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
      "Options:\n"
      "  --json                print the report as JSON\n"
      "  --uef <filename>      also write a UEF tape image (gzip-compressed)\n"
      "  --uef-good-only       leave blocks with a bad CRC out of the UEF image\n"
      "  --csw <filename>      also write a CSW file re-timed to nominal speed\n"
      "  -!                    allow overwriting of output files\n"
      "  -h, --help            show this text\n"
      "\n"
      "Exit status: 0 every block found is good and every file complete;\n"
      "1 a block is bad or missing, or no block was found; 2 the input cannot\n"
      "be read, the command line is wrong, or an output cannot be written.\n",
      TW_VERSION_TEXT, prog);
}

void fail(const options& o, const std::string& msg) {
  if (o.json)
    tw_printf("{\"error\": %s}\n", tb_json_string(msg, true).c_str());
  else
    tw_printf("E: %s\n", msg.c_str());
  tw_flush();
}

bool parse(int argc, char** argv, options* o, std::string* err) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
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
    } else if (!std::strcmp(a, "--json")) {
      o->json = true;
    } else if (!std::strcmp(a, "--uef")) {
      if (!value(&o->uef)) return false;
    } else if (!std::strcmp(a, "--csw")) {
      if (!value(&o->csw)) return false;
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
      o->input = a;
    }
  }
  if (o->help) return true;
  if (!o->input) {
    *err = "no input file given (try -h)";
    return false;
  }
  if (o->uef_good_only && !o->uef) {
    *err = "--uef-good-only needs --uef";
    return false;
  }
  const char* outs[2] = {o->uef, o->csw};
  for (const char* out : outs) {
    if (out && tb_same_file(out, o->input)) {
      *err = std::string("output ") + out + " is the input file";
      return false;
    }
  }
  if (o->uef && o->csw && tb_same_file(o->uef, o->csw)) {
    *err = "--uef and --csw name the same file";
    return false;
  }
  return true;
}

int run(int argc, char** argv) {
  options o;
  std::string err;
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--json")) o.json = true;
  if (!parse(argc, argv, &o, &err)) {
    fail(o, err);
    return TB_STATUS_FAILED;
  }
  if (o.help) {
    print_help(argc > 0 && argv[0] ? argv[0] : "tarnwick-blocks");
    return TB_STATUS_GOOD;
  }

  tb_tape tape;
  if (!tb_read_image(o.input, &tape, &err)) {
    fail(o, std::string(o.input) + ": " + err);
    return TB_STATUS_FAILED;
  }
  tb_decoded decoded;
  tb_decode(tape, &decoded);

  size_t uef_bytes = 0, csw_bytes = 0;
  if (o.uef && !tb_write_uef(o.uef, decoded, o.uef_good_only, o.allow_overwrite, &uef_bytes, &err)) {
    fail(o, std::string(o.uef) + ": " + err);
    return TB_STATUS_FAILED;
  }
  if (o.csw && !tb_write_retimed_csw(o.csw, tape, o.allow_overwrite, &csw_bytes, &err)) {
    fail(o, std::string(o.csw) + ": " + err);
    return TB_STATUS_FAILED;
  }

  if (o.json) {
    tb_report_json(o.input, tape, decoded);
  } else {
    tb_report_text(o.input, tape, decoded);
    if (o.uef) tw_printf("Wrote UEF file (%zu bytes): %s\n", uef_bytes, o.uef);
    if (o.csw) tw_printf("Wrote CSW file (%zu bytes): %s\n", csw_bytes, o.csw);
  }
  tw_flush();
  return tb_decoded_status(decoded);
}

}  // namespace

int tb_main(int argc, char** argv) {
  // Memory runs out only on absurd input; say so instead of aborting.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    tw_printf("E: out of memory\n");
    tw_flush();
    return TB_STATUS_FAILED;
  }
}
