// Frequency-domain sync, power measurement and value assignment together
// recover a known atom pattern: first from power tracks laid out like the
// pattern, then from generated tape audio through the Goertzel tracks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/goertzel.h"
#include "audio/vec_buf.h"
#include "bits/atom_powers.h"
#include "bits/bits_fixtures.h"
#include "bits/values.h"
#include "common/aligned.h"
#include "common/console.h"
#include "common/simd.h"
#include "support/bits.h"
#include "sync/freq_sync.h"
#include "tapegen/tapegen.h"

namespace {

// 8N1 frames of the bytes, one character per bit.
std::string frame_bits(const std::vector<uint8_t>& bytes) {
  std::string b;
  for (uint8_t v : bytes) {
    b += '0';
    for (int k = 0; k < 8; k++) b += ((v >> k) & 1) ? '1' : '0';
    b += '1';
  }
  return b;
}

// Runs the three stages over the spans; returns the values of span `ix`.
std::string decode_span(span_list& l, int ix, int rate, const tw_goertzel_t& g, float max_power,
                        int64_t nsamples) {
  tw_inspect_block_t insp{};
  tw_console_capture_begin();
  int rc = tw_sync_freq(rate, l.data(), l.count(), &g, max_power, &insp, true, false);
  if (rc == 0) rc = tw_span_measure_atom_powers(nsamples, l.data(), l.count(), false, 0, &g);
  if (rc == 0) rc = tw_atoms_assign_values(l.data(), l.count(), false);
  const std::string out = tw_console_capture_end();
  EXPECT_EQ(rc, 0) << out;
  return value_chars(l.spans[ix]);
}

}  // namespace

TEST(FreqPattern, TracksLaidOutLikeBits) {
  const std::string bits = "11" + frame_bits({0x2A, 0x00, 0xFF, 0x5A, 0x81, 0x3C}) + "1111";
  std::string atoms;
  for (char c : bits) atoms += std::string(2, c);
  // The run after the last change of dominance gives no atoms.
  const std::string want = atoms.substr(0, atoms.find_last_of('0') + 1);

  struct row {
    int rate;
    float speed;
  } rows[] = {{44100, 1.0f}, {22050, 0.97f}, {48000, 1.03f}};
  for (const row& r : rows) {
    const double slot = static_cast<double>(r.rate) / static_cast<double>(r.speed * 2403.8f);
    const int64_t start = 500;
    const int64_t len = static_cast<int64_t>(std::ceil(slot * static_cast<double>(atoms.size())));
    const int64_t n = start + len + 100;
    std::vector<float> p0(n, 0.0f), p1(n, 0.0f);
    for (int64_t t = start; t < start + len; t++) {
      const double pos = static_cast<double>(t - start) / slot;
      const size_t k = static_cast<size_t>(pos);
      // Peaks at the middle of each slot, as a windowed tone power does.
      const float peak = static_cast<float>(1.0 - std::fabs(pos - static_cast<double>(k) - 0.5));
      const bool one = atoms[k] == '1';
      (one ? p1 : p0)[t] = peak;
      (one ? p0 : p1)[t] = 0.05f;
    }
    span_list l;
    l.add(0, start, TW_SPAN_LEADER);
    l.add(start, len, TW_SPAN_DATA).speed = r.speed;
    l.add(start + len, 100, TW_SPAN_LEADER);
    const tw_goertzel_t g{p0.data(), p1.data()};
    EXPECT_EQ(decode_span(l, 1, r.rate, g, 1.0f, n), want) << r.rate;
  }
}

TEST(FreqPattern, GeneratedTapeThroughGoertzelTracks) {
  std::vector<uint8_t> bytes;
  for (int k = 0; k < 40; k++) bytes.push_back(static_cast<uint8_t>(k * 37 + 11));

  struct row {
    int rate;
    double speed, noise;
  } rows[] = {{44100, 1.0, 0.0}, {22050, 0.97, 0.02}, {48000, 1.03, 0.02}};
  for (const row& r : rows) {
    tw_tape_spec spec;
    spec.rate = r.rate;
    spec.speed = r.speed;
    spec.noise = r.noise;
    spec.segments = {tw_seg_leader(0.3), tw_seg_data(bytes), tw_seg_leader(0.3)};
    tw_tape_marks marks;
    const std::vector<float> x = tw_tapegen_render(spec, &marks);
    const int64_t n = static_cast<int64_t>(x.size());

    tw_vec_buf_t in{};
    tw_vec_buf_t out[2];
    std::memset(out, 0, sizeof out);
    float* p0 = nullptr;
    float* p1 = nullptr;
    float max0, max1, max_power, max_conf;
    const int window = static_cast<int>(std::roundf(static_cast<float>(r.rate) * 0.00083201594f));
    const float h = static_cast<float>(r.rate) * 0.5f;
    const tw_v8f c0 = tw_v8f_set1(2.0f * std::cos(3775.8804f / h));
    const tw_v8f c1 = tw_v8f_set1(2.0f * std::cos(7551.7607f / h));
    const tw_v8f scale = tw_v8f_set1(0.9f);
    tw_console_capture_begin();
    int rc = tw_vec_buf_init(&in, x.data(), n, 1000, 1000, false, "");
    if (rc == 0) {
      rc = tw_goertzel_oversample(&in, window, &c0, &c1, &scale, &max0, &max1, &max_power,
                                  &max_conf, out, false);
    }
    if (rc == 0) rc = tw_vec_buf_unswizzle(&out[0], &p0, false, "", "");
    if (rc == 0) rc = tw_vec_buf_unswizzle(&out[1], &p1, false, "", "");
    const std::string console = tw_console_capture_end();
    tw_vec_buf_free(&in);
    tw_vec_buf_free(&out[0]);
    tw_vec_buf_free(&out[1]);
    tw_block<float> own0(p0), own1(p1);
    ASSERT_EQ(rc, 0) << console;

    // Spans as marking would cut them, the data span reaching a little
    // into the leader on both sides.
    const int64_t margin = r.rate / 50;
    const int64_t d0 = marks.seg_start[1] - margin, d1 = marks.seg_end[1] + margin;
    span_list l;
    l.add(0, d0, TW_SPAN_LEADER);
    l.add(d0, d1 - d0, TW_SPAN_DATA).speed = static_cast<float>(r.speed);
    l.add(d1, n - d1, TW_SPAN_LEADER);
    l.spans[0].speed = l.spans[2].speed = static_cast<float>(r.speed);
    const tw_goertzel_t g{p0, p1};
    const std::string values = decode_span(l, 1, r.rate, g, max_power, n);

    // The last byte's stop bit lies in the span's final run, which gives
    // no atoms; everything before it comes back.
    const tw_decoded_bytes got = tw_atoms_to_bytes(values);
    const std::vector<uint8_t> want(bytes.begin(), bytes.end() - 1);
    EXPECT_EQ(got.odd_runs, 0) << r.rate;
    EXPECT_EQ(got.framing_errors, 0) << r.rate;
    ASSERT_GE(got.bytes.size(), want.size()) << r.rate;
    EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin(), got.bytes.begin() + want.size()), want)
        << r.rate;
  }
}
