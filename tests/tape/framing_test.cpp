// Framing bits into the stream: soft values reach the byte they belong to,
// a missing stop bit makes junk and the byte after it is still found.
#include <gtest/gtest.h>

#include "tape/blocks.h"
#include "tape/framing.h"

namespace {

// Bits of a byte, 8N1, each with the confidence `llr` (its sign from the bit).
void feed_byte(tw_tape_framer_t* f, uint8_t v, float llr, double* pos) {
  auto bit = [&](int b) {
    tw_tape_framer_bit(f,
                       tw_tape_bit_t{static_cast<uint8_t>(b), b ? llr : -llr, *pos, *pos + 36.0});
    *pos += 36.0;
  };
  bit(0);
  for (int k = 0; k < 8; ++k) bit(v >> k & 1);
  bit(1);
}

TEST(TapeFraming, SoftBitsFrameIntoBytesCarrierAndJunk) {
  tw_tape_stream_t s;
  tw_tape_framer_t f;
  tw_tape_framer_begin(&f, &s, 44100);
  double pos = 0.0;
  tw_tape_framer_ones(&f, 30, pos, 36.0);
  pos += 30 * 36.0;
  feed_byte(&f, 0xA5, 0.5f, &pos);
  // A 0-bit the stop bit check rejects (bit 7 of 0x41 is 0), then 0x41.
  tw_tape_framer_bit(&f, tw_tape_bit_t{0, -1.0f, pos, pos + 36.0});
  pos += 36.0;
  feed_byte(&f, 0x41, 2.0f, &pos);
  tw_tape_framer_gap(&f, pos, pos + 1000.0);
  tw_tape_framer_finish(&f, pos + 1000.0);

  ASSERT_EQ(s.events.size(), 5u);
  EXPECT_EQ(s.rate, 44100);
  EXPECT_EQ(s.events[0].kind, TW_TAPE_CARRIER);
  EXPECT_EQ(s.events[0].cycles, 60);
  EXPECT_EQ(s.events[1].kind, TW_TAPE_BYTE);
  EXPECT_EQ(s.events[1].value, 0xA5);
  EXPECT_DOUBLE_EQ(s.events[1].start, 30 * 36.0);
  EXPECT_DOUBLE_EQ(s.events[1].end, 40 * 36.0);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.events[1].llr[k], (0xA5 >> k & 1) ? 0.5f : -0.5f) << k;
  EXPECT_EQ(s.events[2].kind, TW_TAPE_JUNK);
  EXPECT_EQ(s.events[2].cycles, 1);  // junk counts its bits
  EXPECT_EQ(s.events[3].kind, TW_TAPE_BYTE);
  EXPECT_EQ(s.events[3].value, 0x41);
  EXPECT_EQ(s.events[3].llr[0], 2.0f);
  EXPECT_EQ(s.events[4].kind, TW_TAPE_GAP);
  EXPECT_DOUBLE_EQ(s.duration, pos + 1000.0);
}

// An image's atoms are hard bits: every data bit at +/-TW_TAPE_HARD_LLR;
// odd leftovers of '1' runs go to the carrier, a byte cut by a gap to junk
// and carrier.
TEST(TapeFraming, ImageAtomsAreHardBits) {
  tw_tape_image_t im;
  im.rate = 44100;
  double a = 18.0;  // samples per atom
  double pos = 0.0;
  auto run = [&](char kind, int64_t n) {
    tw_tape_append_run(&im, kind, n, pos, pos + static_cast<double>(n) * a);
    pos += static_cast<double>(n) * a;
  };
  run('1', 41);  // twenty idle bits and a left-over atom
  // 0x2A: start 0, bits 0 1 0 1 0 1 0 0, stop 1; two atoms a bit.
  for (char bit : std::string("0010101001")) run(bit, 2);
  for (char bit : std::string("01")) run(bit, 2);  // a byte cut short by the gap
  tw_tape_append_run(&im, TW_TAPE_RUN_GAP, 0, pos, pos + 500.0);
  im.duration = pos + 500.0;
  tw_tape_stream_t s;
  tw_tape_frame_image(im, &s);
  ASSERT_EQ(s.events.size(), 5u);
  EXPECT_EQ(s.events[0].kind, TW_TAPE_CARRIER);
  EXPECT_EQ(s.events[0].cycles, 41);
  ASSERT_EQ(s.events[1].kind, TW_TAPE_BYTE);
  EXPECT_EQ(s.events[1].value, TW_TAPE_SYNC_BYTE);
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(s.events[1].llr[k],
              (TW_TAPE_SYNC_BYTE >> k & 1) ? TW_TAPE_HARD_LLR : -TW_TAPE_HARD_LLR);
  EXPECT_EQ(s.events[2].kind, TW_TAPE_JUNK);
  EXPECT_EQ(s.events[3].kind, TW_TAPE_CARRIER);
  EXPECT_EQ(s.events.back().kind, TW_TAPE_GAP);
}

}  // namespace
