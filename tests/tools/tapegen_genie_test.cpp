// The genie receiver and what it needs of the generator: the true bit
// positions, and a bit sent flipped without moving any other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <vector>

#include "tapegen/genie.h"
#include "tapegen/tapegen.h"

namespace {

// Two cassette blocks of varied bytes after a short leader.
tw_tape_spec two_blocks() {
  // The 300 bytes fill one block of 256 and one of 44. The i >> 3 term keeps the second from
  // repeating the first: i * 37 alone returns to 0 at i = 256, while the sum there is 0x20.
  tw_tape_spec s;
  tw_tape_file f{"GENIE", 0x1900, 0x8023, {}};
  for (int i = 0; i < 300; ++i) f.data.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
  tw_cassette_opts o;
  o.first_leader = 0.5;
  o.block_leader = 0.3;
  o.trail_leader = 0.3;
  s.segments = tw_tapegen_cassette({f}, o);
  return s;
}

}  // namespace

TEST(TapegenGenie, AFlippedBitChangesOnlyItsOwnStretch) {
  for (bool wow : {false, true}) {
    tw_tape_spec s = two_blocks();
    if (wow) s.wow_depth = 0.03, s.wear.drift = 0.02, s.wear.drift_s = 2.0;
    tw_tape_marks m;
    const std::vector<float> a = tw_tapegen_render(s, &m);
    // Ten bits a byte: start, eight data, stop.
    ASSERT_EQ(m.bit_start.size(), 10 * (m.byte_start.size()));
    // The picks are a start bit (0), a stop bit (9), a data bit (1234 is bit 4 of byte 123, its
    // fourth data bit) and the stop bit that ends the tape's last byte.
    for (size_t k : {size_t{0}, size_t{9}, size_t{1234}, m.bit_start.size() - 1}) {
      std::vector<uint8_t> flip(m.bit_start.size(), 0);
      flip[k] = 1;
      tw_tape_marks mf;
      const std::vector<float> b = tw_tapegen_render(s, &mf, &flip);
      ASSERT_EQ(b.size(), a.size());
      EXPECT_EQ(mf.bit_start, m.bit_start);
      double inside = 0.0, outside = 0.0;
      for (size_t n = 0; n < a.size(); ++n) {
        const double d = std::fabs(static_cast<double>(a[n]) - b[n]);
        // Bit edges fall between samples, so the stretch is widened by less than one sample at
        // each side. With a start of 100.4, sample 100 still counts as inside and sample 99 does
        // not.
        const bool in = n + 1 > m.bit_start[k] && n < m.bit_end[k] + 1;
        (in ? inside : outside) += d;
      }
      EXPECT_GT(inside, 5.0) << "bit " << k << (wow ? " with wow" : "");
      // Exactly zero, with no tolerance: a 0-bit is one 1200 Hz cycle and a 1-bit two 2400 Hz
      // cycles, so both take the same time and leave the wave at the same phase for the next bit.
      EXPECT_EQ(outside, 0.0) << "bit " << k << (wow ? " with wow" : "");
    }
  }
}

TEST(TapegenGenie, TruthGivesEveryBitsEdges) {
  const tw_tape_spec s = two_blocks();
  tw_tape_marks m;
  tw_tapegen_render(s, &m);
  const nlohmann::json t = nlohmann::json::parse(tw_tapegen_truth_json(s, m));
  size_t bit = 0;
  for (const auto& b : t["blocks"]) {
    const auto& e = b["bit_edges"];
    // The bytes are hex text, two digits each, and n bits have n + 1 edges: "010203" gives 6 / 2 *
    // 10 + 1 = 31.
    ASSERT_EQ(e.size(), b["bytes"].get<std::string>().size() / 2 * 10 + 1);
    EXPECT_NEAR(e[0].get<double>(), m.bit_start[bit], 1e-3);
    EXPECT_NEAR(std::ceil(e[0].get<double>()), b["start_frame"].get<double>(), 1.0);
    // Edges restart with each block while the marks run on through the tape, so the index moves by
    // the number of bits, one less than the edges.
    bit += e.size() - 1;
    EXPECT_NEAR(e.back().get<double>(), m.bit_end[bit - 1], 1e-3);
  }
  // No marked bit may lie outside the listed blocks.
  EXPECT_EQ(bit, m.bit_start.size());
}

TEST(TapegenGenie, DecidesByTheNoiseAndSeesThroughTheChannel) {
  // Worn but noise-free channels: the genie knows them, so it makes no error.
  const struct {
    const char* what;
    double band_noise;
    int azimuth;
    double lowpass;
    bool errors;
  } cases[] = {
      {"clean", 0.0, 0, 0.0, false},
      {"azimuth and a dull head", 0.0, 8, 2500.0, false},
      {"in-band noise at 0 dB", 0.35, 0, 0.0, true},
  };
  for (const auto& c : cases) {
    tw_tape_spec s = two_blocks();
    s.wear.band_noise = c.band_noise, s.wear.azimuth = c.azimuth, s.lowpass_hz = c.lowpass;
    tw_genie_result g;
    tw_tapegen_genie(s, &g);
    ASSERT_EQ(g.blocks.size(), 2u) << c.what;
    tw_tape_marks m;
    tw_tapegen_render(s, &m);
    // Only the eight data bits of a byte are counted, not its start and stop bits.
    EXPECT_EQ(g.bits, 8 * static_cast<int64_t>(m.byte_start.size())) << c.what;
    if (c.errors) {
      EXPECT_GT(g.errors, 0) << c.what;
      EXPECT_FALSE(g.blocks[0].ok && g.blocks[1].ok) << c.what;
      // The noise level is 0 dB because a sine of amplitude 0.5 has an RMS of about 0.354; the
      // measured value may be off by a tenth, here 0.035.
      EXPECT_NEAR(g.noise_rms, c.band_noise, 0.1 * c.band_noise) << c.what;
    } else {
      EXPECT_EQ(g.errors, 0) << c.what;
      EXPECT_TRUE(g.blocks[0].ok && g.blocks[1].ok && g.blocks[0].repairable) << c.what;
    }
  }
}
