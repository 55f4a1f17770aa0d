// Reading tape images: the same tape from FREXO, FREXOZ and CSW, speed
// drift in CSW, and refusal of everything that is not a sound image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "blocks/csw_writer.h"
#include "blocks/report.h"
#include "blocks/uef_writer.h"
#include "blocks_fixtures.h"
#include "blocks/image_file.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(BlocksRead, EveryFormatGivesTheSameBlocksAtTheirSamples) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  t.files(files);
  ASSERT_EQ(t.write_frexo(dir.file("t.frexo"), false), 0);
  ASSERT_EQ(t.write_frexo(dir.file("t.frexoz"), true), 0);
  ASSERT_EQ(t.write_csw(dir.file("t.csw")), 0);
  const std::pair<const char*, tb_format> kinds[] = {
      {"t.frexo", tb_format::frexo}, {"t.frexoz", tb_format::frexoz}, {"t.csw", tb_format::csw}};
  for (const auto& [name, format] : kinds) {
    SCOPED_TRACE(name);
    decoded_file r = decode_path(dir.file(name));
    EXPECT_EQ(r.tape.format, format);
    EXPECT_EQ(r.tape.rate, 44100);
    expect_blocks(r.d, files, t.block_starts);
    EXPECT_EQ(tb_decoded_status(r.d), 0);
  }
}

// The FREXO atoms come back one for one, with the sample of every line.
TEST(BlocksRead, FrexoAtomsAndPositionsComeBackExactly) {
  tw_test_tmpdir dir;
  test_tape t;
  t.files({test_files()[1]});
  ASSERT_EQ(t.write_frexo(dir.file("t.frexo"), false), 0);
  tb_tape tape;
  std::string err;
  ASSERT_TRUE(tb_read_image(dir.file("t.frexo").c_str(), &tape, &err)) << err;
  std::string want, got;
  std::vector<double> starts;  // where a run may begin: an atom, or a silence
  for (const tw_span_t& s : t.spans) {
    if (s.type == TW_SPAN_SILENT) {
      starts.push_back(static_cast<double>(s.start));
      continue;
    }
    for (int k = 0; k < s.num_cycs; ++k) {
      want += s.atoms[k].value;
      starts.push_back(static_cast<double>(s.atoms[k].smpnum));
    }
  }
  // Within a line atoms are spread evenly between the line positions, so
  // they land within a sample of where they were written.
  for (const tb_run& r : tape.runs) {
    if (r.kind != TB_RUN_GAP) got += std::string(static_cast<size_t>(r.count), r.kind);
    auto near = std::lower_bound(starts.begin(), starts.end(), r.start - 1.0);
    ASSERT_NE(near, starts.end());
    EXPECT_LT(std::abs(*near - r.start), 1.0) << r.start;
  }
  EXPECT_EQ(got, want);
}

// Pulses are judged against the tape's own speed: too slow or too fast for
// windows around the nominal tones, drifting across the whole range, and
// with atom edges moved about as a noisy recording moves them (a '0' atom
// then can be shorter than the two pulses of a '1' atom next to it).
TEST(BlocksRead, CswPulsesAreClassifiedAtAnyTapeSpeed) {
  struct { double speed, drift, jitter; } cases[] = {
      {0.72, 0.0, 0.0}, {1.35, 0.0, 0.0}, {0.8, 0.05, 0.0}, {1.25, -0.05, 0.0},
      {1.0, 0.0, 0.15}, {0.85, 0.03, 0.12}};
  for (auto [speed, drift, jitter] : cases) {
    SCOPED_TRACE(speed);
    SCOPED_TRACE(drift);
    SCOPED_TRACE(jitter);
    tw_test_tmpdir dir;
    test_tape t;
    t.speed = speed;
    t.drift = drift;
    t.jitter = jitter;
    auto files = test_files();
    files.resize(2);
    t.files(files);
    ASSERT_EQ(t.write_csw(dir.file("t.csw")), 0);
    decoded_file r = decode_path(dir.file("t.csw"));
    expect_blocks(r.d, files, t.block_starts, 1.0 + jitter * 25.0);
  }
}

std::string frexo_head() { return "# tarnwick x\n# Rate: 44100\n\n\nfrexo 0.5\n\n"; }

std::vector<uint8_t> csw_header(uint8_t major, uint32_t rate, uint32_t pulses, uint8_t comp) {
  std::vector<uint8_t> h(0x34, 0);
  std::memcpy(h.data(), "Compressed Square Wave\x1a", 23);
  h[0x17] = major;
  for (int k = 0; k < 4; ++k) h[0x19 + k] = static_cast<uint8_t>(rate >> (8 * k));
  for (int k = 0; k < 4; ++k) h[0x1D + k] = static_cast<uint8_t>(pulses >> (8 * k));
  h[0x21] = comp;
  h[0x22] = 1;
  return h;
}

std::vector<uint8_t> plus(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BlocksRead, MalformedImagesAreRefusedWithAReason) {
  std::string zlib_body;
  {
    std::vector<uint8_t> pulses(100, 9), z;
    std::string e;
    ASSERT_TRUE(tb_compress(pulses, false, &z, &e));
    zlib_body.assign(z.begin(), z.end());
  }
  std::vector<uint8_t> gz;
  {
    std::string e;
    std::string text = frexo_head() + "/time 0\ndata\n--..   # [0] \nend\n\n";
    ASSERT_TRUE(tb_compress(bytes_of(text), true, &gz, &e));
  }
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, "file is empty"},
      {bytes_of("hello\nworld\n"), "not a FREXO file"},
      {{0x00, 0x01, 0xfe, 0x41}, "not a FREXO file"},
      {bytes_of("#\n\nfrexo 0.5\n/time 0\ndata\n--\nend\n"), "line 3: no \"# Rate:\""},
      {bytes_of("# Rate: 0\nfrexo 0.5\n"), "line 1: bad sample rate"},
      {bytes_of("# Rate: 4000\nfrexo 0.5\n"), "line 1: sample rate 4000 Hz is too low"},
      {bytes_of(frexo_head() + "/time 0\nleader 100   # (cycles) [0]\n\nsilence 1.0\n"),
       "holds no data spans"},
      {bytes_of(frexo_head() + "/time 0\ndata\n--..--   # [0] \n"), "line 8 has no \"end\""},
      {bytes_of(frexo_head() + "/time 0\ndata\n--x.   # [0] \nend\n"), "line 9: unexpected \"--x.\""},
      {bytes_of(frexo_head() + "leader -4\n"), "line 7: bad leader cycle count"},
      {bytes_of(frexo_head() + "silence 1e999\n"), "line 7: bad silence duration"},
      {bytes_of(frexo_head() + "/time soon\n"), "line 7: bad /time"},
      {bytes_of(frexo_head() + "tape\n"), "line 7: unexpected \"tape\""},
      {bytes_of(frexo_head() + std::string("data\n--\0..\nend\n", 13)), "line 8: binary data"},
      {bytes_of("\x1f\x8b\x08garbage"), "FREXOZ: compressed data is damaged"},
      {std::vector<uint8_t>(gz.begin(), gz.end() - 12), "FREXOZ: compressed data is truncated"},
      {bytes_of("Compressed Square Wave\x1a"), "truncated CSW header"},
      {csw_header(3, 44100, 1, 2), "unsupported CSW version 3.00"},
      {csw_header(2, 0, 1, 2), "illegal sample rate 0"},
      {csw_header(2, 2, 1, 2), "sample rate 2 Hz is too low"},
      {csw_header(2, 44100, 1, 9), "unknown CSW compression type 9"},
      {plus(csw_header(2, 44100, 1, 2), bytes_of("xyz")), "CSW body: compressed data is damaged"},
      {plus(csw_header(2, 44100, 100, 2), bytes_of(zlib_body.substr(0, zlib_body.size() - 3))),
       "CSW body: compressed data is truncated"},
      {plus(csw_header(2, 44100, 3, 1), {9, 9, 0, 1, 2}), "long pulse without its length"},
      {plus(csw_header(2, 44100, 101, 2), bytes_of(zlib_body)), "100 pulses, its header says 101"},
      {csw_header(2, 44100, 0, 1), "holds no pulses"},
  };
  for (const auto& [bytes, reason] : cases) {
    SCOPED_TRACE(reason);
    tb_tape tape;
    std::string err;
    EXPECT_FALSE(tb_parse_image(bytes.data(), bytes.size(), &tape, &err));
    EXPECT_NE(err.find(reason), std::string::npos) << err;
  }
}

// Every prefix of a CSW or FREXOZ image is refused (their lengths are
// stated or checked); cuts of FREXO text either read or are refused. With
// random damage, whatever reads must decode and give both images.
TEST(BlocksRead, CutAndDamagedImagesNeverBreakTheReader) {
  tw_test_tmpdir dir;
  test_tape t;
  t.files({test_files()[1], test_files()[2]});
  ASSERT_EQ(t.write_frexo(dir.file("t.frexo"), false), 0);
  ASSERT_EQ(t.write_frexo(dir.file("t.frexoz"), true), 0);
  ASSERT_EQ(t.write_csw(dir.file("t.csw")), 0);
  std::mt19937 rng(7);
  for (const char* name : {"t.frexo", "t.frexoz", "t.csw"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> image;
    std::string err;
    ASSERT_TRUE(tb_load_file(dir.file(name).c_str(), &image, &err));
    bool text = std::string(name) == "t.frexo";
    size_t stride = text ? 13 : 1;
    for (size_t n = 0; n < image.size(); n += stride) {
      tb_tape tape;
      err.clear();
      bool ok = tb_parse_image(image.data(), n, &tape, &err);
      if (!text) {
        EXPECT_FALSE(ok) << n;
      }
      if (!ok) {
        EXPECT_FALSE(err.empty()) << n;
      }
    }
    for (int round = 0; round < 200; ++round) {
      std::vector<uint8_t> hurt = image;
      int hits = 1 + static_cast<int>(rng() % 4);
      for (int h = 0; h < hits; ++h) hurt[rng() % hurt.size()] = static_cast<uint8_t>(rng());
      tb_tape tape;
      if (!tb_parse_image(hurt.data(), hurt.size(), &tape, &err)) continue;
      tb_decoded d;
      tb_decode(tape, &d);
      tw_console_capture_begin();
      tb_report_text("x", tape, d);
      tb_report_json("x", tape, d);
      tw_console_capture_end();
      tb_build_uef(d, true);
      std::vector<uint8_t> csw;
      tb_build_retimed_csw(tape, &csw, &err);
    }
  }
}

}  // namespace
