// Runs short of address space (setrlimit RLIMIT_AS, as `ulimit -v` sets
// it): over a range of limits, each program either completes with the
// outputs of an unlimited run or ends with its out-of-memory status and
// message, leaving no output and no temporary behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/codes.h"
#include "reliability/reliability.h"
#include "support/tmpdir.h"
#include "tape/csw_writer.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tapegen/tapegen.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A CSW for tarnwick-blocks that takes memory to read: the long tape's
// blocks followed by a few minutes of carrier.
void write_long_csw(const std::string& frexo, const std::string& csw) {
  tw_tape_image_t image;
  std::string err;
  ASSERT_EQ(tw_tape_read_image(frexo.c_str(), &image, &err), TW_OK) << err;
  tw_tape_stream_t s;
  tw_tape_frame_image(image, &s);
  tw_tape_event_t tone;
  tone.kind = TW_TAPE_CARRIER;
  tone.cycles = 500000;
  tone.start = s.duration;
  tone.end = s.duration + static_cast<double>(tone.cycles) * s.rate / 2403.8;
  s.events.push_back(tone);
  s.duration = tone.end;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(tw_tape_build_csw(s, tw_tape_blocks_t{}, false, &bytes, &err), TW_OK) << err;
  FILE* f = std::fopen(csw.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct limited_program {
  const char* label;
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::string> outputs;
  int oom_status;
  // The out-of-memory message, as the program prints it.
  bool (*says_oom)(const rel_child_result& r);
};

bool tarnwick_says_oom(const rel_child_result& r) {
  if (!has(r.out, "E: Error code #24.")) return false;
  for (const std::string& m : rel_oom_messages())
    if (has(r.out, m)) return true;
  return false;
}
bool blocks_says_oom(const rel_child_result& r) {
  return has(r.err, "tarnwick-blocks: out of memory\n");
}
bool rescue_says_oom(const rel_child_result& r) {
  return has(r.err, "tarnwick-rescue: ") && has(r.err, "out of memory\n");
}

TEST(MemoryLimit, EachProgramCompletesOrSaysItRanOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
  tw_test_tmpdir d;
  rel_write_long_tape(d.file("tape.wav"));
  const rel_child_result image =
      rel_spawn(rel_tarnwick_binary(), {"-q", "-t", "tape.frexo", "tape.wav"}, d.path());
  ASSERT_TRUE(image.exited && image.status == 0) << image.out;
  write_long_csw(d.file("tape.frexo"), d.file("tape.csw"));

  const limited_program programs[] = {
      {"tarnwick",
       rel_tarnwick_binary(),
       {"-t", "o.frexo", "-z", "o.frexoz", "-o", "o.csw", "tape.wav"},
       {"o.frexo", "o.frexoz", "o.csw"},
       TW_E_OOM,
       tarnwick_says_oom},
      {"tarnwick-blocks",
       rel_blocks_binary(),
       {"--uef", "o.uef", "--csw", "o.csw", "tape.csw"},
       {"o.uef", "o.csw"},
       2,
       blocks_says_oom},
      {"tarnwick-rescue",
       rel_rescue_binary(),
       {"--quiet", "--jobs", "2", "--passes", "freq,demod", "-o", "o", "tape.wav"},
       {"o.uef", "o.csw", "o.json"},
       2,
       rescue_says_oom},
  };
  const std::vector<std::string> inputs = {"tape.wav", "tape.frexo", "tape.csw"};
  for (const limited_program& p : programs) {
    SCOPED_TRACE(p.label);
    const rel_child_result whole = rel_spawn(p.binary, p.args, d.path());
    ASSERT_TRUE(whole.exited) << whole.out << whole.err;
    std::vector<std::string> complete;
    for (const std::string& o : p.outputs) {
      complete.push_back(rel_comparable(o, tw_test_read(d.file(o))));
      fs::remove(d.file(o));
    }
    int ran_out = 0;
    for (size_t mb : {16, 40, 96, 256}) {
      SCOPED_TRACE(std::to_string(mb) + " MB");
      const rel_child_result r = rel_spawn(p.binary, p.args, d.path(), -1, mb << 20);
      // Below what the dynamic loader needs the program never starts.
      if (r.exited && r.status == 127 && has(r.err, "error while loading shared libraries"))
        continue;
      ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out << r.err;
      if (r.status != whole.status) {
        ++ran_out;
        EXPECT_EQ(r.status, p.oom_status) << r.out << r.err;
        EXPECT_TRUE(p.says_oom(r)) << r.out << r.err;
      }
      // Every output there is complete (one written before memory ran
      // out included); a whole run has them all; nothing else is left.
      for (size_t i = 0; i < p.outputs.size(); ++i) {
        const std::string& o = p.outputs[i];
        if (!fs::exists(d.file(o))) {
          EXPECT_NE(r.status, whole.status) << o << " missing";
          continue;
        }
        EXPECT_EQ(rel_comparable(o, tw_test_read(d.file(o))), complete[i]) << o;
        fs::remove(d.file(o));
      }
      for (const auto& e : fs::directory_iterator(d.path()))
        EXPECT_NE(std::find(inputs.begin(), inputs.end(), e.path().filename().string()),
                  inputs.end())
            << "left behind: " << e.path().filename();
    }
    EXPECT_GT(ran_out, 0) << "no limit was low enough";
  }
}

}  // namespace

namespace {

// The rescue sets aside room for the samples a recording's header
// announces: a FLAC of a few kilobytes whose header claims an hour and a
// half of 48 kHz stereo must read as what it holds, not fail for want of
// the 2 GB it claims.
TEST(MemoryLimit, RescueTakesNoMemoryOnAHeadersWord) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
  tw_test_tmpdir d;
  tw_tape_spec spec;
  spec.rate = 48000;
  spec.channel = tw_tape_channel::left;
  spec.other_noise = 0.01;
  spec.format = tw_tape_format::flac;
  spec.segments = tw_tapegen_cassette({tw_tape_file{"LIE", 0x1900, 0x8023, {1, 2, 3}, 0}});
  std::vector<uint8_t> flac;
  ASSERT_EQ(tw_tapegen_write_memory(spec, &flac), 0);
  // STREAMINFO follows "fLaC" and its block header; its total sample
  // count is the low 36 bits of the eight bytes from offset 18.
  ASSERT_GE(flac.size(), 26u);
  ASSERT_EQ(std::string(flac.begin(), flac.begin() + 4), "fLaC");
  uint64_t word = 0;
  for (int k = 0; k < 8; ++k) word = word << 8 | flac[18 + k];
  word = (word & ~((uint64_t{1} << 36) - 1)) | uint64_t{48000} * 5400;
  for (int k = 7; k >= 0; --k, word >>= 8) flac[18 + k] = static_cast<uint8_t>(word);
  FILE* f = std::fopen(d.file("lie.flac").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(flac.data(), 1, flac.size(), f), flac.size());
  std::fclose(f);

  const std::vector<std::string> args = {"--quiet", "--no-csw", "-o", "o", "lie.flac"};
  const rel_child_result whole = rel_spawn(rel_rescue_binary(), args, d.path());
  ASSERT_TRUE(whole.exited) << whole.err;
  ASSERT_FALSE(rescue_says_oom(whole)) << whole.err;
  fs::remove(d.file("o.uef"));
  fs::remove(d.file("o.json"));
  const rel_child_result r = rel_spawn(rel_rescue_binary(), args, d.path(), -1, size_t{768} << 20);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, whole.status) << r.err;
  EXPECT_FALSE(rescue_says_oom(r)) << r.err;
}

}  // namespace
