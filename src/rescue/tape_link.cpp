/*
 * Turns tape images into event streams, and merged events back into UEF or CSW images. Reading
 * parses the image and then frames it; both builders go through stream_of and hand the writer an
 * empty block list.
 */
#include "rescue/tape_link.h"

#include "common/aligned.h"
#include "common/codes.h"
#include "compress/deflate.h"
#include "tape/blocks.h"
#include "tape/csw_writer.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tape/uef_writer.h"

namespace {

// A damaged image still gives the runs before the damage.
bool frame(int rc, const tw_tape_image_t& image, tw_tape_stream_t* out) {
  if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) return false;
  tw_tape_frame_image(image, out);
  return true;
}

tw_tape_stream_t stream_of(const tr_tape_out& t) {
  tw_tape_stream_t s;
  s.rate = t.rate;
  s.events = t.events;
  // Takes the last event's end, in samples, so the events must already be in tape order.
  s.duration = t.events.empty() ? 0.0 : t.events.back().end;
  return s;
}

}  // namespace

bool tr_stream_from_image(const uint8_t* data, size_t len, tw_tape_stream_t* out,
                          std::string* err) {
  tw_tape_image_t image;
  // The parse runs before frame's body, and image is bound by reference, so frame sees it filled.
  return frame(tw_tape_parse_image(data, len, &image, err), image, out);
}

bool tr_build_uef(const tr_tape_out& t, std::vector<uint8_t>* out, std::string* err) {
  const std::vector<uint8_t> raw =
      tw_tape_build_uef(stream_of(t), tw_tape_blocks_t{}, false, "tarnwick-rescue");
  uint8_t* z = nullptr;
  size_t z_len = 0;
  const int rc = tw_zlib_compress(raw.data(), raw.size(), true, &z, &z_len);
  // Takes z before rc is checked, so both returns below leave the buffer to hold.
  tw_block<uint8_t> hold(z);
  if (rc != TW_OK) {
    // With our fixed, valid parameters zlib's set-up fails only for want
    // of memory.
    *err = rc == TW_E_OOM || rc == TW_E_ZLIB_INIT ? "out of memory" : "zlib compression failed";
    return false;
  }
  // Reached only on success; a failure leaves *out as it was.
  out->assign(z, z + z_len);
  return true;
}

bool tr_build_csw(const tr_tape_out& t, std::vector<uint8_t>* out, std::string* err) {
  return tw_tape_build_csw(stream_of(t), tw_tape_blocks_t{}, false, out, err) == TW_OK;
}
