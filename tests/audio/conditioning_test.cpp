/*
 * Tests the two steps that prepare a recording held in an eight-lane buffer: scaling it to full
 * level, and band filtering with an optional inspection file. A test fills a buffer from plain
 * samples, runs one step while capturing the console, then compares text, return code and buffer
 * contents. Both steps work in place, so expected values come from a copy taken beforehand or from
 * a second buffer. Allocation failures and the portable code path are chosen by process-wide
 * switches, which tests put back after use.
 */
#include "audio/conditioning.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/fir.h"
#include "audio_fixtures.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/s16.h"
#include "common/simd.h"
#include "support/tmpdir.h"

namespace {

// Owns a lane buffer for the length of a test. Rows hold one sample from each of eight lanes, and
// margin extra rows lie before and after the lanes' own rows.
struct buffer {
  tw_vec_buf_t vb;
  explicit buffer(const std::vector<float>& s, int64_t margin = 1000) {
    tw_console_capture_begin();
    EXPECT_EQ(
        tw_vec_buf_init(&vb, s.data(), static_cast<int64_t>(s.size()), margin, margin, false, ""),
        TW_OK);
    tw_console_capture_end();
  }
  ~buffer() { tw_vec_buf_free(&vb); }
  std::vector<float> rows() const { return {vb.data, vb.data + vb.rows * 8}; }
};

// A sine advancing 0.3 radian per sample. Over a few thousand samples it comes close enough to its
// crest for the reported peak to equal amp to three decimals.
std::vector<float> tone(int64_t n, float amp) {
  std::vector<float> v(n);
  for (int64_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(0.3 * i));
  return v;
}

std::string normalise(tw_vec_buf_t* vb, bool progress = false) {
  tw_console_capture_begin();
  tw_normalise_vector(vb, progress);
  return tw_console_capture_end();
}

// The largest magnitude is the negative sample at 1234, so the peak must be taken without regard
// to sign. The gain is 1 / 0.5 = 2, a power of two, which is why exact comparison works.
TEST(Normalise, HalfPeakRecordingIsDoubledInTheBufferOnly) {
  std::vector<uint8_t> wav = twtest::make_audio(
      SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, 5000,
      [](int64_t i, int) { return i == 1234 ? -0.5f : 0.25f * std::sin(0.1f * i); });
  tw_audio_t a = {};
  ASSERT_EQ(twtest::decode(wav, &a).rc, TW_OK);
  // Taken first because scaling overwrites the buffer; it covers the margin rows too.
  std::vector<float> before(a.vec.data, a.vec.data + a.vec.rows * 8);
  EXPECT_EQ(normalise(&a.vec), "    Normalise: done. Maximum amplitude was 0.500.\n");
  for (int64_t i = 0; i < a.vec.rows * 8; ++i) ASSERT_EQ(a.vec.data[i], 2.0f * before[i]) << i;
  EXPECT_EQ(a.samples[1234], -0.5f);  // the plain array keeps its values
  tw_audio_free(&a);
}

TEST(Normalise, ClippingWarningAndPeaksOutsideTheLanes) {
  struct c {
    float peak;
    bool warned;
    const char* shown;
  };
  // The warning starts at exactly 1.0 in either direction, while 0.999 stays quiet.
  const c cases[] = {{1.0f, true, "1.000"},
                     {-1.0f, true, "1.000"},
                     {0.999f, false, "0.999"},
                     {1.25f, true, "1.250"}};
  for (const c& x : cases) {
    std::vector<float> s = tone(3000, 0.5f);
    s[777] = x.peak;
    buffer b(s);
    std::string out = normalise(&b.vb);
    EXPECT_EQ(out, std::string("    Normalise: done. Maximum amplitude was ") + x.shown + ".\n" +
                       (x.warned ? "    W: Input audio may be clipped.\n" : ""))
        << x.peak;
  }
  // Only the lanes' own rows count: a larger value in a margin row (as a
  // filter's start-up output would be) is scaled but not searched.
  buffer b(tone(3000, 0.5f));
  // Row 3 lies well before row 1000, where the lanes' own rows begin.
  b.vb.data[3 * 8 + 0] = 4.0f;  // front margin of lane 0
  EXPECT_NE(normalise(&b.vb).find("was 0.500."), std::string::npos);
}

TEST(Normalise, NotANumberNeverWinsAndSilenceGivesNotANumber) {
  std::vector<float> s = tone(2000, 0.25f);
  // Comparisons with NaN are false, so neither value can replace the running maximum.
  s[10] = NAN;
  s[1500] = -NAN;
  buffer b(s);
  EXPECT_EQ(normalise(&b.vb), "    Normalise: done. Maximum amplitude was 0.250.\n");

  // A peak of zero gives no finite gain, and the zero samples come out as NaN although the printed
  // peak is an ordinary 0.000.
  buffer z(std::vector<float>(800, 0.0f));
  EXPECT_EQ(normalise(&z.vb), "    Normalise: done. Maximum amplitude was 0.000.\n");
  EXPECT_TRUE(std::isnan(z.vb.data[z.vb.offset * 8]));
}

TEST(Normalise, ProgressRunsToFortyNineThenFiftyToNinetyNine) {
  buffer b(tone(8 * 400, 0.5f), 50);  // lane_len 400, rows 500
  std::string out = normalise(&b.vb, true);
  std::string want = "    Normalise:    ";
  char buf[16];
  // The search covers the 400 lane rows and reports every hundredth of them, scaled to half the
  // range: row 396 gives 396 / 8 = 49.
  for (int i = 0; i < 400; i += 4) {
    std::snprintf(buf, sizeof buf, "\b\b\b%2d%%", i / 8);
    want += buf;
  }
  // Scaling covers all 500 rows, margins included, and fills the other half: row 495 gives 495 /
  // 10 + 50 = 99.
  for (int j = 0; j < 500; j += 5) {
    std::snprintf(buf, sizeof buf, "\b\b\b%2d%%", j / 10 + 50);
    want += buf;
  }
  EXPECT_EQ(out, want + "\b\b\bdone. Maximum amplitude was 0.500.\n");
}

TEST(Normalise, FastAndPortablePathsAgreeBitForBit) {
  std::vector<float> s = tone(8 * 1003 + 3, 0.7f);
  // Every 97th sample is inverted and enlarged, so candidates for the peak occur with either sign,
  // up to about 0.91.
  for (size_t i = 0; i < s.size(); i += 97) s[i] = -s[i] * 1.3f;
  s[5000] = NAN;
  buffer fast(s), portable(s);
  tw_simd_force_portable(true);
  std::string p = normalise(&portable.vb);
  tw_simd_force_portable(false);
  std::string f = normalise(&fast.vb);
  EXPECT_EQ(f, p);
  // Bytes are compared because NaN never equals itself and == would treat 0 and -0 as alike. A row
  // is 8 floats, or 32 bytes.
  EXPECT_EQ(std::memcmp(fast.vb.data, portable.vb.data, fast.vb.rows * 32), 0);
}

// Builds a block whose slots all share one directory and rate, with file names from the table. A
// null dir turns inspection off. The block keeps the dir pointer, so the string must outlive it.
tw_inspect_block_t inspection_block(const char* dir, int rate) {
  tw_inspect_block_t blk;
  std::memset(&blk, 0, sizeof blk);
  blk.inspect_enabled = dir != nullptr;
  for (int i = 0; i < TW_INSPECT_NUM_SLOTS; ++i) {
    blk.inspect_files[i].dir = dir;
    blk.inspect_files[i].filename = tw_inspect_table[i].filename;
    blk.inspect_files[i].rate = rate;
  }
  return blk;
}

TEST(Prefilter, FiltersInPlaceWithoutInspection) {
  std::vector<float> s = tone(8 * 900 + 1, 0.5f);
  buffer b(s), ref(s);
  static tw_fir_t f;
  // Rate index 3 stands for 48000 Hz, the rate passed to the prefilter below; both buffers
  // therefore get the same filter.
  ASSERT_EQ(tw_fir_vec_init(&f, TW_FIR_INPUT, 3), TW_OK);
  tw_console_capture_begin();
  tw_fir_vec_run(&ref.vb, &f, false);
  tw_console_capture_end();

  tw_inspect_block_t blk = inspection_block(nullptr, 48000);
  tw_alloc_reset_calls();
  tw_console_capture_begin();
  EXPECT_EQ(tw_run_prefilter_vector(48000, &b.vb, &blk, false), TW_OK);
  EXPECT_EQ(tw_console_capture_end(), "  Filtering: done.\n");
  EXPECT_EQ(tw_alloc_calls(), 0);  // no inspection copy
  // The start at 1000 moves on by this filter's delay of 82 rows.
  EXPECT_EQ(b.vb.offset, 1082);
  EXPECT_EQ(std::memcmp(b.vb.data, ref.vb.data, b.vb.rows * 32), 0);
}

TEST(Prefilter, RefusesAnIllegalRate) {
  buffer b(tone(100, 0.5f));
  tw_inspect_block_t blk = inspection_block(nullptr, 32000);
  tw_console_capture_begin();
  EXPECT_EQ(tw_run_prefilter_vector(32000, &b.vb, &blk, false), TW_E_RATE);
  EXPECT_EQ(tw_console_capture_end(),
            "W: tw_test_rate_legal: bad sample rate (32000)\n"
            "B: tw_run_prefilter_vector: illegal sample rate 32000.\n");
  // An unmoved offset shows that the rate was refused before filtering.
  EXPECT_EQ(b.vb.offset, 1000);
}

TEST(Prefilter, WritesTheFilteredSignalAtHalfLevel) {
  tw_test_tmpdir dir;
  const int64_t count = 8 * 700 + 3;  // the zero tail must not be written
  std::vector<float> s = tone(count, 0.6f);
  buffer b(s);
  tw_inspect_block_t blk = inspection_block(dir.path().c_str(), 22050);
  tw_console_capture_begin();
  int rc = tw_run_prefilter_vector(22050, &b.vb, &blk, false);
  // The file has to be closed before it is read back, so that its header and data are complete.
  tw_inspect_close_all(&blk);
  std::string out = tw_console_capture_end();
  ASSERT_EQ(rc, TW_OK) << out;
  EXPECT_NE(out.find("  Filtering: done.\n"), std::string::npos);

  SF_INFO info = {};
  SNDFILE* sf = sf_open(dir.file("filtered.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(info.frames, count);
  EXPECT_EQ(info.samplerate, 22050);
  std::vector<short> got(count);
  ASSERT_EQ(sf_read_short(sf, got.data(), count), count);
  sf_close(sf);
  // The file holds 8-bit samples: compare at that resolution.
  int bad = 0;
  for (int64_t k = 0; k < count; ++k) {
    // Finds sample k in the lanes. With lanes of 701 rows, k = 1500 is lane 2, row 98, counted
    // from the moved offset.
    int64_t l = k / b.vb.lane_len, e = k % b.vb.lane_len;
    int want = tw_float_to_s16(0.5f * b.vb.data[(b.vb.offset + e) * 8 + l]);
    // One 8-bit step is 256 on the 16-bit scale. Only the first three mismatches are reported.
    if (std::abs(got[k] - want) > 256 && bad++ < 3)
      ADD_FAILURE() << k << ": " << got[k] << " vs " << want;
  }
}

TEST(Prefilter, InspectionFailures) {
  tw_test_tmpdir dir;
  {
    // The file exists and may not be overwritten.
    FILE* f = std::fopen(dir.file("filtered.wav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    buffer b(tone(1000, 0.5f));
    tw_inspect_block_t blk = inspection_block(dir.path().c_str(), 44100);
    tw_console_capture_begin();
    int rc = tw_run_prefilter_vector(44100, &b.vb, &blk, false);
    tw_inspect_close_all(&blk);
    std::string out = tw_console_capture_end();
    EXPECT_EQ(rc, TW_E_CREATE);
    const std::string tail = "E: Error writing walk mode filtered inspection file.\n";
    ASSERT_GE(out.size(), tail.size());
    // Only the end is compared, since other messages come before it.
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  }
  {
    buffer b(tone(1000, 0.5f));
    tw_inspect_block_t blk = inspection_block(dir.path().c_str(), 44100);
    // Filtering itself allocates nothing, so the first allocation is the copy for the file.
    // filtered.wav still exists from the block above, yet the result is out of memory: the copy is
    // made before the file is opened.
    tw_alloc_fail_at(1);  // the 16-bit copy
    tw_console_capture_begin();
    int rc = tw_run_prefilter_vector(44100, &b.vb, &blk, false);
    std::string out = tw_console_capture_end();
    tw_alloc_fail_at(0);
    EXPECT_EQ(rc, TW_E_OOM);
    EXPECT_EQ(out, "  Filtering: done.\nE: Out of memory allocating vector unswizzle buffer.\n");
  }
}

}  // namespace
