// The rescued UEF keeps the tape's timing: leaders, the carrier after each
// file's last block and the gaps between files as long as on the tape, so
// that the image plays for as long as the recording's tape part.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include "support/run_binary.h"
#include "support/tape_fixtures.h"

namespace {

struct timing_case {
  const char* name;
  double noise, hiss, dropouts;
  std::vector<std::string> passes;  // none: every pass
};

class RescueTiming : public ::testing::TestWithParam<timing_case> {};

TEST_P(RescueTiming, LeadersGapsAndTrailingCarrierComeBackAsLong) {
  const timing_case& c = GetParam();
  tw_test_tmpdir dir;
  std::vector<tw_tape_file> files;
  for (int f = 0; f < 4; ++f) {
    tw_tape_file file{"PART" + std::to_string(f), 0x1900, 0x8023, std::vector<uint8_t>(1536)};
    for (size_t i = 0; i < file.data.size(); ++i) file.data[i] = static_cast<uint8_t>(i * 31 + f);
    files.push_back(file);
  }
  tw_cassette_opts o;
  o.first_leader = 5.1;
  o.gap_silence = 2.0;
  o.gap_hiss = c.hiss > 0;
  tw_tape_spec spec;
  spec.segments = tw_tapegen_cassette(files, o);
  spec.noise = c.noise;
  spec.hiss = c.hiss;
  spec.wear.dropouts = c.dropouts;
  spec.wear.dropout_depth = 0.7;
  double tape = 0;
  for (const tw_tape_segment& s : spec.segments)
    tape +=
        s.kind == tw_seg_kind::data ? static_cast<double>(s.bytes.size()) * 10 / 1201.9 : s.seconds;
  ASSERT_GT(tape, 95.0);
  ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("t.wav")), 0);
  std::vector<std::string> args{"t.wav"};
  args.insert(args.end(), c.passes.begin(), c.passes.end());
  tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH, args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Chunk by chunk: per file a leader, its blocks with short carrier
  // between, a trailing carrier, and between files a gap.
  auto chunks = read_uef(dir.file("t.uef"));
  ASSERT_FALSE(chunks.empty());
  const std::string origin(chunks[0].body.begin(), chunks[0].body.end() - 1);
  EXPECT_NE(origin.find("(tarnwick-rescue)"), std::string::npos) << origin;
  std::vector<double> carriers, gaps;  // seconds, each run of chunks of a kind summed
  uint16_t last = 0;
  for (const uef_chunk& k : chunks) {
    if (k.id == TW_UEF_CARRIER || k.id == TW_UEF_GAP) {
      std::vector<double>& v = k.id == TW_UEF_CARRIER ? carriers : gaps;
      if (last != k.id) v.push_back(0);
      v.back() += k.count() / 2400.0;
    }
    last = k.id;
  }
  // 4 files of 6 blocks: 4 leaders, 5 carriers between blocks in each
  // file, 4 trailing carriers; 3 gaps between the files.
  ASSERT_EQ(carriers.size(), 28u) << outline(chunks);
  ASSERT_EQ(gaps.size(), 3u) << outline(chunks);
  for (size_t k = 0; k < carriers.size(); ++k) {
    const size_t in_file = k % 7;
    const double want = in_file == 0 ? 5.1 : 0.6;
    // Hiss next to a gap can pass for a little carrier: 60 ms at most.
    EXPECT_NEAR(carriers[k], want, in_file == 0 ? 0.03 * want : 0.06) << "carrier " << k << "\n"
                                                                      << outline(chunks);
  }
  for (double g : gaps) EXPECT_NEAR(g, 2.0, 0.1) << outline(chunks);

  // Played back by castool, the image lasts as long as the tape.
  if (access("/usr/bin/castool", X_OK) != 0)
    GTEST_SKIP() << "castool (mame-tools) is not installed";
  ASSERT_EQ(tw_run_program("/usr/bin/castool", {"convert", "bbc", "t.uef", "back.wav"}, dir.path())
                .status,
            0);
  SF_INFO info{};
  SNDFILE* f = sf_open(dir.file("back.wav").c_str(), SFM_READ, &info);
  ASSERT_TRUE(f);
  sf_close(f);
  const double played = static_cast<double>(info.frames) / info.samplerate;
  EXPECT_NEAR(played, tape, 0.03 * tape) << "tape " << tape << " s, played " << played << " s";
  RecordProperty("played", std::to_string(played) + " s of " + std::to_string(tape) + " s");
}

INSTANTIATE_TEST_SUITE_P(
    Takes, RescueTiming,
    ::testing::Values(timing_case{"clean", 0.0, 0.0, 0.0, {"--passes", "freq"}},
                      timing_case{"noisy", 0.06, 0.05, 0.5, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
