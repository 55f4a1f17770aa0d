// Blocks behind stray bytes: a machine's tape routine waits for the sync
// byte wherever bytes come, so a block whose header passes its CRC is found
// behind bytes that stand between the leader and its sync byte, through the
// real program and its UEF.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "support/uef.h"
#include "tapegen/tapegen.h"

namespace {

using block_list = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> with(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(RescueSyncSearch, BlocksBehindStrayBytesComeBackWhole) {
  const block_list truth =
      tw_tapegen_cassette_blocks(tw_tape_file{"GAME", 0x1900, 0x8023, tw_e2e_bytes(600, 3)});
  ASSERT_EQ(truth.size(), 3u);
  const struct {
    const char* what;
    std::vector<uint8_t> stray;  // before the first and the last block
  } cases[] = {
      {"an image's format bytes played out", {0x08, 'N', 0x01}},
      {"a dummy byte", {0xAA}},
      {"a stray sync byte", {0x2A}},
      {"two stray sync bytes and a name", {0x2A, 0x2A, 'G', 'A'}},
      {"a loader's bytes", {0x10, 0x20, 0x2A, 0x00, 0x55, 0xA9, 0x01, 0x8D, 0x2A, 0x00, 0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tw_test_tmpdir dir;
    block_list on_tape = truth;
    on_tape[0] = with(c.stray, truth[0]);
    on_tape[2] = with(c.stray, truth[2]);
    tw_tape_spec spec;
    spec.noise = 0.02;
    spec.seed = 5;
    spec.segments = tw_tapegen_raw_blocks(on_tape, tw_e2e_short_opts());
    ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("t.wav")), 0);
    tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH, {"t.wav", "-q"}, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    block_list got;
    std::string err;
    ASSERT_TRUE(tw_test_uef_chunks(dir.file("t.uef"), &got, &err)) << err << r.out;
    // Every block whole (every header field and the data), in order; stray
    // bytes too few to be data of their own are no block.
    ASSERT_EQ(got.size(), truth.size()) << r.out;
    for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(got[k] == truth[k]) << "block " << k;
    if (c.stray.size() < 8) {
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
}

}  // namespace
