// Framing soft bits into bytes: a block's bytes are read every ten bits
// from its sync byte on, even behind stray bytes after the leader, so a
// start bit read weakly as a 1 does not lose the byte.
#include <gtest/gtest.h>

#include "demod/soft_framing.h"
#include "tape/block_format.h"

namespace {

struct bit_maker {
  std::vector<tw_demod_bit_t> bits;
  double at = 0.0;
  void bit(float llr) {
    bits.push_back({at, 36.75, llr});
    at += 36.75;
  }
  void byte(uint8_t v, float start_llr = -8.0f) {
    bit(start_llr);
    for (int k = 0; k < 8; ++k) bit(v >> k & 1 ? 8.0f : -8.0f);
    bit(8.0f);
  }
};

TEST(DemodFraming, ABlockIsReadOnItsGridBehindStrayBytes) {
  const std::vector<uint8_t> block = {TW_TAPE_SYNC_BYTE, 'A', 0, 0x12, 0x34, 0x56, 0x78, 0x9A};
  const struct {
    const char* what;
    std::vector<uint8_t> stray;
  } cases[] = {{"right after the leader", {}},
               {"behind format bytes", {0x08, 'N', 0x01}},
               {"behind a dummy byte", {0xAA}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bit_maker m;
    for (int k = 0; k < 40; ++k) m.bit(8.0f);
    for (uint8_t v : c.stray) m.byte(v);
    for (size_t k = 0; k < block.size(); ++k) m.byte(block[k], k == 4 ? 2.0f : -8.0f);
    for (int k = 0; k < 40; ++k) m.bit(8.0f);
    tw_tape_stream_t s;
    std::vector<float> conf;
    tw_demod_frame(m.bits, 44100, m.at, &s, &conf);
    std::vector<uint8_t> bytes;
    for (const tw_tape_event_t& e : s.events)
      if (e.kind == TW_TAPE_BYTE) bytes.push_back(e.value);
    std::vector<uint8_t> want = c.stray;
    want.insert(want.end(), block.begin(), block.end());
    EXPECT_EQ(bytes, want);
  }
}

}  // namespace
