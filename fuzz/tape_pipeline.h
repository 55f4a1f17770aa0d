// What fuzz_tape and fuzz_tape_packed do with an image: whatever is read,
// whole or up to its damage, must frame, parse, report and turn into both
// output images without a fault, and a block must parse again from its
// sync byte to the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/tarnwick-blocks/block_report.h"
#include "common/codes.h"
#include "common/console.h"
#include "tape/blocks.h"
#include "tape/csw_writer.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tape/uef_writer.h"

inline void tw_fuzz_tape_image(const uint8_t* data, size_t size) {
  tw_tape_image_t image;
  std::string why;
  int rc = tw_tape_parse_image(data, size, &image, &why);
  if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) return;
  if (rc != TW_OK && why.empty()) std::abort();
  if (image.runs.size() > tw_tape_limits().runs + 1) std::abort();  // limits hold as data arrives
  tw_tape_stream_t stream;
  tw_tape_frame_image(image, &stream);
  tw_tape_blocks_t d;
  tw_tape_parse_blocks(&stream, &d);
  for (const tw_tape_block_t& b : d.blocks) {
    tw_tape_block_t again;
    if (!tw_tape_parse_block_at(stream, static_cast<size_t>(b.events.front()), &again) ||
        again.events != b.events || again.data != b.data)
      std::abort();
  }
  const std::string damage = rc == TW_OK ? "" : why;
  tw_console_capture_begin();
  tw_blocks_report_text("fuzz", image, d, damage);
  tw_blocks_report_json("fuzz", image, d, damage);
  tw_console_capture_end();
  tw_tape_build_uef(stream, d, false);
  tw_tape_build_uef(stream, d, true);
  // A few bytes of text can ask for hours of leader; re-timing those is
  // right but slow, so only tapes of sane length are re-timed here.
  int64_t atoms = 0;
  for (const tw_tape_run_t& r : image.runs) atoms += r.count;
  for (const tw_tape_event_t& e : stream.events)
    atoms += e.kind == TW_TAPE_CARRIER ? 2 * e.cycles : 0;
  if (atoms < 2000000) {
    std::vector<uint8_t> csw;
    tw_tape_build_csw(stream, d, false, &csw, &why);
  }
}
