// libFuzzer entry: arbitrary bytes as a tape image. Whatever is read must
// decode, report and turn into both output images without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/csw_writer.h"
#include "blocks/decoder.h"
#include "blocks/reader.h"
#include "blocks/report.h"
#include "blocks/uef_writer.h"
#include "common/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb_tape tape;
  std::string err;
  if (!tb_parse_image(data, size, &tape, &err)) return 0;
  tb_decoded d;
  tb_decode(tape, &d);
  tw_console_capture_begin();
  tb_report_text("fuzz", tape, d);
  tb_report_json("fuzz", tape, d);
  tw_console_capture_end();
  tb_build_uef(d, false);
  tb_build_uef(d, true);
  // A few bytes of text can ask for hours of leader; re-timing those is
  // right but slow, so only tapes of sane length are re-timed here.
  int64_t atoms = 0;
  for (const tb_run& r : tape.runs) atoms += r.count;
  if (atoms < 2000000) {
    std::vector<uint8_t> csw;
    tb_build_retimed_csw(tape, &csw, &err);
  }
  return 0;
}
