// Stretches of protected tapes: other framings, 300 baud, dummy bytes,
// security cycles and the 2A-plus-zeros stretch, checked on the rendered
// wave by a cycle reader that knows nothing of the generator, and in the truth.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

// The wave's cycles between rising zero crossings: 'S' for a 2400 Hz
// cycle, 'L' for a 1200 Hz one.
std::string cycles_of(const std::vector<float>& x, int rate) {
  std::vector<double> c;
  for (size_t n = 1; n < x.size(); ++n)
    if (x[n - 1] < 0.0f && x[n] >= 0.0f) c.push_back(n - 1 + x[n - 1] / (x[n - 1] - x[n]));
  std::string s;
  const double split = 1.5 * rate / TW_TAPEGEN_F1;
  for (size_t i = 1; i < c.size(); ++i) s.push_back(c[i] - c[i - 1] < split ? 'S' : 'L');
  return s;
}

// The cycles a byte should become, written from the framing's rules.
std::string expected_cycles(const std::vector<uint8_t>& bytes, int data_bits, char parity,
                            int stop_bits, bool slow) {
  std::string bits;
  for (uint8_t b : bytes) {
    bits += '0';
    int ones = 0;
    for (int k = 0; k < data_bits; ++k) {
      bits += (b >> k) & 1 ? '1' : '0';
      ones += (b >> k) & 1;
    }
    if (parity == 'E') bits += ones % 2 ? '1' : '0';
    if (parity == 'O') bits += ones % 2 ? '0' : '1';
    bits.append(static_cast<size_t>(stop_bits), '1');
  }
  std::string c;
  for (char b : bits)
    c += b == '1' ? std::string(slow ? 8 : 2, 'S') : std::string(slow ? 4 : 1, 'L');
  return c;
}

int run_tapegen(const std::string& args) {
  std::string cmd = std::string(TW_TAPEGEN_PATH) + " " + args + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

TEST(TapegenProtected, EveryFramingIsSentAsItsBitsAtItsBaudRate) {
  // 0x07 and 0x87 differ in the eighth bit only: with seven data bits they
  // go out alike, with parity the count of ones decides.
  const std::vector<uint8_t> bytes = {0x07, 0x87, 0x00, 0xFF, 0x5A};
  struct c {
    const char* name;
    int data_bits;
    char parity;
    int stop_bits;
    bool slow;
  };
  for (c k : {c{"8N1", 8, 'N', 1, false}, c{"8E1", 8, 'E', 1, false}, c{"8O1", 8, 'O', 1, false},
              c{"7E2", 7, 'E', 2, false}, c{"8N2", 8, 'N', 2, false}, c{"7O1", 7, 'O', 1, false},
              c{"8N1@300", 8, 'N', 1, true}, c{"7E1@300", 7, 'E', 1, true}}) {
    SCOPED_TRACE(k.name);
    tw_tape_framing f;
    ASSERT_TRUE(tw_tapegen_framing_parse(k.name, &f));
    EXPECT_EQ(tw_tapegen_framing_name(f), k.name);
    tw_tape_spec spec;
    spec.segments = {tw_seg_leader(0.05), tw_seg_framed(bytes, f), tw_seg_leader(0.05)};
    tw_tape_marks m;
    const std::string got = cycles_of(tw_tapegen_render(spec, &m), spec.rate);
    const std::string want = expected_cycles(bytes, k.data_bits, k.parity, k.stop_bits, k.slow);
    const size_t at = got.find(want);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.find_first_not_of('S'), at);
    EXPECT_EQ(got.find_first_not_of('S', at + want.size()), std::string::npos);
    // A 300-baud bit lasts four 1200-baud bits.
    const double bit = (k.slow ? 4.0 : 1.0) * spec.rate / TW_TAPEGEN_F0;
    const size_t per_byte = static_cast<size_t>(1 + k.data_bits + (k.parity != 'N') + k.stop_bits);
    ASSERT_EQ(m.bit_start.size(), per_byte * bytes.size());
    EXPECT_NEAR(m.bit_end.back() - m.bit_start.front(), bit * per_byte * bytes.size(), 1.0);

    const nlohmann::json t = nlohmann::json::parse(tw_tapegen_truth_json(spec, m));
    ASSERT_EQ(t["blocks"].size(), 1u);
    EXPECT_EQ(t["blocks"][0]["framing"], k.name);
    EXPECT_EQ(t["blocks"][0]["bytes"],
              "0787"
              "00FF5A");
    EXPECT_EQ(t["blocks"][0]["bit_edges"].size(), per_byte * bytes.size() + 1);
  }
  tw_tape_framing f;
  for (const char* bad : {"9N1", "8X1", "8N3", "8N1@1200", "8N", ""})
    EXPECT_FALSE(tw_tapegen_framing_parse(bad, &f)) << bad;
}

TEST(TapegenProtected, TruthTellsBlocksFromStretchesThatFormNone) {
  tw_tape_file file{"GAME", 0x1900, 0x8023, {1, 2, 3}, 0};
  const std::vector<uint8_t> block = tw_tapegen_cassette_blocks(file)[0];
  tw_tape_framing e;
  e.parity = 'E';
  tw_tape_spec spec;
  spec.segments = tw_tapegen_dummy_carrier(0.1, 0xAA, 0.1);
  for (const tw_tape_segment& s : {tw_seg_data(block), tw_seg_leader(0.1), tw_seg_framed(block, e),
                                   tw_seg_leader(0.1), tw_seg_cycles("0110"), tw_seg_leader(0.1),
                                   tw_seg_data(tw_tapegen_zero_stretch()), tw_seg_leader(0.1)})
    spec.segments.push_back(s);
  tw_tape_marks m;
  const std::string got = cycles_of(tw_tapegen_render(spec, &m), spec.rate);
  const nlohmann::json t = nlohmann::json::parse(tw_tapegen_truth_json(spec, m));

  // In tape order: the dummy byte, the block, the same bytes in 8E1 (no
  // block to a standard reader), the zero stretch (CRC 0 but no name).
  const auto& b = t["blocks"];
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0]["bytes"], "AA");
  EXPECT_EQ(b[0]["dummy"], true);
  EXPECT_EQ(b[1]["file"], "GAME");
  EXPECT_EQ(b[1]["number"], 0);
  EXPECT_EQ(b[1]["dummy"], false);
  EXPECT_EQ(b[2]["file"], "");
  EXPECT_EQ(b[2]["number"], -1);
  EXPECT_EQ(b[2]["framing"], "8E1");
  EXPECT_EQ(b[3]["file"], "");
  EXPECT_EQ(b[3]["bytes"], "2A" + std::string(40, '0'));
  EXPECT_EQ(tw_tapegen_crc16(tw_tapegen_zero_stretch().data() + 1, 18), 0);
  for (size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1]["end"], b[i]["start"]);

  // The security cycles sit alone between leaders, where the truth says.
  ASSERT_EQ(t["cycles"].size(), 1u);
  EXPECT_EQ(t["cycles"][0]["pattern"], "0110");
  EXPECT_LT(b[2]["end"], t["cycles"][0]["start"]);
  EXPECT_LT(t["cycles"][0]["end"], b[3]["start"]);
  EXPECT_NE(got.find(std::string(40, 'S') + "LSSL" + std::string(40, 'S')), std::string::npos);
}

TEST(TapegenProtected, CommandAppendsStretchesInTheOrderGiven) {
  tw_test_tmpdir dir;
  ASSERT_EQ(run_tapegen("--hex 0102 --name P --leader 0.2 --trail-leader 0.1 --dummy AA "
                        "--stretch '8O1@300:10 20' --cycles 101 --zeros 20 --stretch 7E2:7F "
                        "--truth " +
                        dir.file("t.json") + " " + dir.file("t.wav")),
            0);
  std::ifstream in(dir.file("t.json"));
  const nlohmann::json t = nlohmann::json::parse(in);
  std::vector<std::string> got;
  for (const auto& b : t["blocks"])
    got.push_back(b["framing"].get<std::string>() + ":" + b["bytes"].get<std::string>() +
                  (b["dummy"].get<bool>() ? ":dummy" : ""));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(t["blocks"][0]["file"], "P");
  EXPECT_EQ(got[1], "8N1:AA:dummy");
  EXPECT_EQ(got[2], "8O1@300:1020");
  EXPECT_EQ(got[3], "8N1:2A" + std::string(40, '0'));
  EXPECT_EQ(got[4], "7E2:7F");
  ASSERT_EQ(t["cycles"].size(), 1u);
  EXPECT_EQ(t["cycles"][0]["pattern"], "101");
  EXPECT_LT(t["blocks"][2]["end"], t["cycles"][0]["start"]);
  EXPECT_LT(t["cycles"][0]["end"], t["blocks"][3]["start"]);

  for (const char* bad : {"--stretch 8E1", "--stretch 8E1:", "--stretch 9E1:00", "--dummy AABB",
                          "--cycles 012", "--cycles ''", "--zeros x"})
    EXPECT_EQ(run_tapegen(std::string("--hex 01 ") + bad + " " + dir.file("x.wav")), 2) << bad;
}
