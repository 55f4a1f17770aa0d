// Arbitrary bytes as audio through the worn-tape demodulator. The first
// byte picks the layout: sample rate, mono or stereo, and 16-bit integer
// or 32-bit float samples (so NaN, infinities and huge values come in
// too); the rest are the samples. Beyond the sanitizers, the result must
// hold together: bits and events in order inside the recording, finite
// soft values, and a stream the block layer parses and writes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/codes.h"
#include "demod/demod.h"
#include "tape/blocks.h"
#include "tape/uef_writer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kRates[8] = {4800, 11025, 22050, 44100, 48000, 96000, 9001, 4799};
  const int rate = kRates[data[0] & 7];
  const int channels = (data[0] & 8) ? 2 : 1;
  const bool as_float = data[0] & 16;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  std::vector<float> x;
  if (as_float) {
    x.resize(n / 4);
    if (!x.empty()) std::memcpy(x.data(), p, x.size() * 4);
  } else {
    x.resize(n / 2);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8)) / 32768.0f;
  }
  const int64_t frames = static_cast<int64_t>(x.size()) / channels;

  tw_demod_result_t r;
  const int rc = tw_demod_run(x.data(), frames, channels, rate, &r);
  if (rate < TW_DEMOD_RATE_MIN) {
    check(rc == TW_E_RATE);
    return 0;
  }
  if (frames == 0) {
    check(rc == TW_E_NO_FRAMES);
    return 0;
  }
  check(rc == TW_OK);
  const double dur = static_cast<double>(frames);
  check(r.stream.rate == rate && r.stream.duration == dur);
  for (size_t i = 0; i < r.bits.size(); ++i) {
    const tw_demod_bit_t& b = r.bits[i];
    check(std::isfinite(b.llr) && std::fabs(b.llr) <= TW_DEMOD_LLR_MAX);
    check(b.start >= 0.0 && b.start <= dur && b.len > 0.0);
    if (i > 0) check(b.start >= r.bits[i - 1].start);
  }
  check(r.byte_confidence.size() == r.stream.events.size());
  double at = 0.0;
  for (size_t i = 0; i < r.stream.events.size(); ++i) {
    const tw_tape_event_t& e = r.stream.events[i];
    check(e.kind <= TW_TAPE_BYTE && e.start <= e.end && e.start >= at - 1.0 && e.end <= dur + 1.0);
    check(r.byte_confidence[i] >= 0.0f && (e.kind == TW_TAPE_BYTE || r.byte_confidence[i] == 0.0f));
    for (float l : e.llr) check(std::isfinite(l));
    at = e.start;
  }
  for (size_t i = 1; i < r.spans.size(); ++i) check(r.spans[i].start >= r.spans[i - 1].start);
  tw_tape_blocks_t blocks;
  tw_tape_parse_blocks(&r.stream, &blocks);
  tw_tape_build_uef(r.stream, blocks, false);
  return 0;
}
