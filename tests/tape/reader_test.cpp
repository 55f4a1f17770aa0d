// Reading tape images: the same tape from FREXO, FREXOZ and CSW, speed
// drift in CSW, refusal of what is no image, and damaged images read up to
// their damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "common/aligned.h"
#include "compress/deflate.h"
#include "support/tape_fixtures.h"
#include "tape/csw_writer.h"
#include "tape/uef_writer.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(TapeRead, EveryFormatGivesTheSameBlocksAtTheirSamples) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  t.files(files);
  ASSERT_EQ(t.write_frexo(dir.file("t.frexo"), false), 0);
  ASSERT_EQ(t.write_frexo(dir.file("t.frexoz"), true), 0);
  ASSERT_EQ(t.write_csw(dir.file("t.csw")), 0);
  const std::pair<const char*, tw_tape_image_format> kinds[] = {
      {"t.frexo", tw_tape_image_format::frexo},
      {"t.frexoz", tw_tape_image_format::frexoz},
      {"t.csw", tw_tape_image_format::csw}};
  for (const auto& [name, format] : kinds) {
    SCOPED_TRACE(name);
    decoded_file r = decode_path(dir.file(name));
    EXPECT_EQ(r.tape.format, format);
    EXPECT_EQ(r.tape.rate, 44100);
    expect_blocks(r.d, files, t.block_starts);
    EXPECT_EQ(tw_tape_blocks_status(r.d), 0);
  }
}

// The FREXO atoms come back one for one, with the sample of every line.
TEST(TapeRead, FrexoAtomsAndPositionsComeBackExactly) {
  tw_test_tmpdir dir;
  test_tape t;
  t.files({test_files()[1]});
  ASSERT_EQ(t.write_frexo(dir.file("t.frexo"), false), 0);
  tw_tape_image_t tape;
  std::string err;
  ASSERT_EQ(tw_tape_read_image(dir.file("t.frexo").c_str(), &tape, &err), TW_OK) << err;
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
  for (const tw_tape_run_t& r : tape.runs) {
    if (r.kind != TW_TAPE_RUN_GAP) got += std::string(static_cast<size_t>(r.count), r.kind);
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
TEST(TapeRead, CswPulsesAreClassifiedAtAnyTapeSpeed) {
  struct {
    double speed, drift, jitter;
  } cases[] = {{0.72, 0.0, 0.0},   {1.35, 0.0, 0.0}, {0.8, 0.05, 0.0},
               {1.25, -0.05, 0.0}, {1.0, 0.0, 0.15}, {0.85, 0.03, 0.12}};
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

std::vector<uint8_t> compressed(const std::vector<uint8_t>& in, bool gzip) {
  uint8_t* z = nullptr;
  size_t n = 0;
  EXPECT_EQ(tw_zlib_compress(in.data(), in.size(), gzip, &z, &n), TW_OK);
  tw_block<uint8_t> hold(z);
  return std::vector<uint8_t>(z, z + n);
}

// What is no image is refused (TW_E_IMAGE); damage after a sound start is
// TW_E_IMAGE_DAMAGED. Either way the reason says what is wrong.
TEST(TapeRead, MalformedImagesAreRefusedWithAReason) {
  const std::vector<uint8_t> z = compressed(std::vector<uint8_t>(100, 9), false);
  const std::string zlib_body(z.begin(), z.end());
  const std::vector<uint8_t> gz =
      compressed(bytes_of(frexo_head() + "/time 0\ndata\n--..   # [0] \nend\n\n"), true);
  const int I = TW_E_IMAGE, D = TW_E_IMAGE_DAMAGED;
  const struct {
    std::vector<uint8_t> bytes;
    int rc;
    const char* reason;
  } cases[] = {
      {{}, I, "file is empty"},
      {bytes_of("hello\nworld\n"), I, "not a FREXO file"},
      {{0x00, 0x01, 0xfe, 0x41}, I, "not a FREXO file"},
      {bytes_of("#\n\nfrexo 0.5\n/time 0\ndata\n--\nend\n"), I, "line 3: no \"# Rate:\""},
      {bytes_of("# Rate: 0\nfrexo 0.5\n"), I, "line 1: bad sample rate"},
      {bytes_of("# Rate: 4000\nfrexo 0.5\n"), I, "line 1: sample rate 4000 Hz is too low"},
      {bytes_of(frexo_head() + "/time 0\nleader 100   # (cycles) [0]\n\nsilence 1.0\n"), I,
       "holds no data spans"},
      {bytes_of(frexo_head() + "/time 0\ndata\n--..--   # [0] \n"), D, "line 8 has no \"end\""},
      {bytes_of(frexo_head() + "/time 0\ndata\n--x.   # [0] \nend\n"), D,
       "line 9: unexpected \"--x.\""},
      {bytes_of(frexo_head() + "leader -4\n"), D, "line 7: bad leader cycle count"},
      {bytes_of(frexo_head() + "silence 1e999\n"), D, "line 7: bad silence duration"},
      {bytes_of(frexo_head() + "/time soon\n"), D, "line 7: bad /time"},
      {bytes_of(frexo_head() + "tape\n"), D, "line 7: unexpected \"tape\""},
      {bytes_of(frexo_head() + std::string("data\n--\0..\nend\n", 13)), D, "line 8: binary data"},
      {bytes_of("\x1f\x8b\x08garbage"), I, "FREXOZ: compressed data is damaged"},
      {std::vector<uint8_t>(gz.begin(), gz.end() - 12), D, "FREXOZ: compressed data is truncated"},
      {bytes_of("Compressed Square Wave\x1a"), I, "truncated CSW header"},
      {csw_header(3, 44100, 1, 2), I, "unsupported CSW version 3.00"},
      {csw_header(2, 0, 1, 2), I, "illegal sample rate 0"},
      {csw_header(2, 2, 1, 2), I, "sample rate 2 Hz is too low"},
      {csw_header(2, 44100, 1, 9), I, "unknown CSW compression type 9"},
      {plus(csw_header(2, 44100, 1, 2), bytes_of("xyz")), I,
       "CSW body: compressed data is damaged"},
      {plus(csw_header(2, 44100, 100, 2), bytes_of(zlib_body.substr(0, zlib_body.size() - 3))), D,
       "CSW body: compressed data is truncated"},
      {plus(csw_header(2, 44100, 3, 1), {9, 9, 0, 1, 2}), D, "long pulse without its length"},
      {plus(csw_header(2, 44100, 101, 2), bytes_of(zlib_body)), D,
       "100 pulses, its header says 101"},
      {csw_header(2, 44100, 0, 1), I, "holds no pulses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    tw_tape_image_t tape;
    std::string err;
    EXPECT_EQ(tw_tape_parse_image(c.bytes.data(), c.bytes.size(), &tape, &err), c.rc);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    if (c.rc == I) {
      EXPECT_TRUE(tape.runs.empty());
    }
  }
}

// Every prefix of an image reads up to the cut: a CSW or FREXOZ image is
// never taken for whole (their lengths are stated or checked), and the
// blocks found are the tape's own, in order, all good but perhaps the
// last. With random damage, whatever reads must decode and give both
// images.
TEST(TapeRead, CutAndDamagedImagesReadUpToTheDamage) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  files.erase(files.begin());
  t.files(files);
  ASSERT_EQ(t.write_frexo(dir.file("t.frexo"), false), 0);
  ASSERT_EQ(t.write_frexo(dir.file("t.frexoz"), true), 0);
  ASSERT_EQ(t.write_csw(dir.file("t.csw")), 0);
  const auto blocks = all_blocks(files);
  std::mt19937 rng(7);
  for (const char* name : {"t.frexo", "t.frexoz", "t.csw"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> image;
    std::string err;
    ASSERT_EQ(tw_tape_load_file(dir.file(name).c_str(), &image, &err), TW_OK);
    const bool text = std::string(name) == "t.frexo";
    size_t most = 0;
    for (size_t n = 0; n < image.size(); n += text ? 13 : 7) {
      SCOPED_TRACE(n);
      decoded_file r;
      err.clear();
      int rc = tw_tape_parse_image(image.data(), n, &r.tape, &err);
      if (!text) {
        EXPECT_NE(rc, TW_OK);
      }
      if (rc != TW_OK) {
        EXPECT_FALSE(err.empty());
      }
      if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) continue;
      decode_image(&r);
      ASSERT_LE(r.d.blocks.size(), blocks.size());
      for (size_t k = 0; k < r.d.blocks.size(); ++k) {
        const tw_tape_block_t& b = r.d.blocks[k];
        if (k + 1 < r.d.blocks.size()) {
          EXPECT_TRUE(b.good()) << k;
        }
        if (!b.good()) continue;
        EXPECT_EQ(tw_tape_block_bytes(r.stream, b), blocks[k]) << k;
      }
      most = std::max(most, static_cast<size_t>(r.d.good_blocks));
    }
    EXPECT_GE(most, blocks.size() - 1);  // a cut before the last byte still gives the others
    for (int round = 0; round < 200; ++round) {
      std::vector<uint8_t> hurt = image;
      int hits = 1 + static_cast<int>(rng() % 4);
      for (int h = 0; h < hits; ++h) hurt[rng() % hurt.size()] = static_cast<uint8_t>(rng());
      decoded_file r;
      int rc = tw_tape_parse_image(hurt.data(), hurt.size(), &r.tape, &err);
      if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) continue;
      decode_image(&r);
      tw_tape_build_uef(r.stream, r.d, true);
      std::vector<uint8_t> csw;
      tw_tape_build_csw(r.stream, r.d, false, &csw, &err);
    }
  }
}

}  // namespace

namespace {

bool same_runs(const tw_tape_image_t& a, const tw_tape_image_t& b) {
  if (a.runs.size() != b.runs.size()) return false;
  for (size_t i = 0; i < a.runs.size(); ++i)
    if (a.runs[i].kind != b.runs[i].kind || a.runs[i].count != b.runs[i].count ||
        a.runs[i].start != b.runs[i].start || a.runs[i].end != b.runs[i].end)
      return false;
  return true;
}

// A Z-RLE body is read as it inflates: long pulses cut by the end of a
// piece (every offset of the five bytes against the 64 KB pieces) read as
// in the plain RLE body, and so does a body cut inside a long pulse.
TEST(TapeRead, ACompressedCswBodyReadsAsItsPlainTwin) {
  std::vector<uint8_t> body;
  for (int k = 0; body.size() < 200000; ++k) {
    for (int j = 0; j < 1 + k % 7; ++j) body.push_back(k % 3 ? 9 : 18);
    body.insert(body.end(), {0, static_cast<uint8_t>(40 + k % 200), 1, 0, 0});  // a gap
  }
  for (size_t cut : {body.size(), body.size() - 2}) {
    const std::vector<uint8_t> b(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
    uint32_t pulses = 0;
    for (size_t i = 0; i < b.size(); ++i, ++pulses)
      if (b[i] == 0) i += 4;
    tw_tape_image_t plain, packed;
    std::string why_plain, why_packed;
    const std::vector<uint8_t> rle = plus(csw_header(2, 44100, pulses, 1), b);
    const std::vector<uint8_t> z = plus(csw_header(2, 44100, pulses, 2), compressed(b, false));
    const int rc = tw_tape_parse_image(rle.data(), rle.size(), &plain, &why_plain);
    EXPECT_EQ(tw_tape_parse_image(z.data(), z.size(), &packed, &why_packed), rc) << cut;
    EXPECT_EQ(rc, cut == body.size() ? TW_OK : TW_E_IMAGE_DAMAGED) << why_plain;
    EXPECT_EQ(why_packed, why_plain);
    EXPECT_GT(plain.runs.size(), 1000u);
    EXPECT_TRUE(same_runs(plain, packed)) << cut;
  }
}

// Small files that stand for enormous tapes (here against lowered limits):
// the limits hold while the data arrives, so a reader keeps no more than
// the limit of runs; before, every pulse, atom and run of a line was held
// first (some gigabytes at the real limits).
TEST(TapeRead, AHugeTapeInASmallFileStopsAtTheLimit) {
  const size_t n = size_t{4} << 20;
  std::vector<uint8_t> body(n);
  for (size_t i = 0; i < n; ++i) body[i] = i % 3 == 2 ? 18 : 9;  // a '1' atom, a '0' atom, ...
  const std::vector<uint8_t> csw =
      plus(csw_header(2, 44100, static_cast<uint32_t>(n), 2), compressed(body, false));
  std::string text = frexo_head() + "/time 0.0\ndata\n";
  for (size_t i = 0; i < n; i += 4) text += "...-";  // one line, two runs every four atoms
  text += "\nend\n";
  const std::vector<uint8_t> frexoz = compressed(bytes_of(text), true);
  EXPECT_LT(csw.size() + frexoz.size(), 60000u);
  struct limit_case {
    tw_tape_limits_t limits;
    size_t most_runs;
  };
  const limit_case cases[] = {
      {{10000, TW_TAPE_PULSES_MAX}, 10001},  // the runs limit, inside one line or pulse stretch
      {{TW_TAPE_RUNS_MAX, 50000}, 50000},    // the pulse limit, before a pulse is classified
  };
  for (const limit_case& c : cases) {
    tw_tape_set_limits(c.limits);
    for (const std::vector<uint8_t>* image : {&csw, &frexoz}) {
      if (image == &frexoz && c.limits.pulses != TW_TAPE_PULSES_MAX) continue;
      tw_tape_image_t t;
      std::string why;
      const int rc = tw_tape_parse_image(image->data(), image->size(), &t, &why);
      EXPECT_EQ(rc, TW_E_IMAGE_DAMAGED) << c.most_runs;
      EXPECT_NE(why.find("the tape is too long"), std::string::npos) << why;
      EXPECT_LE(t.runs.size(), c.most_runs) << why;
      EXPECT_GT(t.runs.size(), c.most_runs / 2) << why;
    }
  }
  tw_tape_set_limits(tw_tape_limits_t{});
}

}  // namespace
