// Power tracks and tape-speed scan on a generated ten-minute 44100 Hz
// tape, fast path (interleaved and one chain group at a time) and
// portable path. Counters report samples per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "analysis/goertzel.h"
#include "analysis/kernel_tuning.h"
#include "analysis/mark_spans.h"
#include "analysis/tape_speed.h"
#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "common/console.h"
#include "common/simd.h"
#include "records/spans.h"
#include "tapegen/tapegen.h"

namespace {

// Measures two analysis stages on one shared tape that the first caller of input() builds and
// later callers reuse. The setup goes through rendering, the vectorised buffer, one Goertzel pass
// and span marking, because the speed scan needs marked spans before it can run. Both benchmarks
// fetch the input first, then call set_mode, run their loop and call reset_mode, since the path
// and group settings live outside the benchmark state.
constexpr int kRate = 44100;
constexpr int64_t kSeconds = 600;

struct bench_input {
  std::vector<float> samples;
  tw_vec_buf_t vec{};
  int window = 0;
  tw_v8f c0{}, c1{}, scale{};
  tw_span_t* spans = nullptr;
  int count = 0;
  int64_t measured = 0;  // samples the tape-speed scan reads
};

// Runs one Goertzel pass and frees its results; returns the code.
int goertzel_once(bench_input& in, float* max_power, tw_goertzel_t* keep) {
  tw_vec_buf_t out[2];
  // Zeroed so that the two frees below see defined contents even when the pass fails before
  // filling the buffers.
  std::memset(out, 0, sizeof out);
  float m0, m1, mc;
  int e = tw_goertzel_oversample(&in.vec, in.window, &in.c0, &in.c1, &in.scale, &m0, &m1, max_power,
                                 &mc, out, false);
  // Timed runs pass null here and so leave the copy back to plain order out of the measurement;
  // the setup passes a target and must release both tracks with tw_free.
  if (e == 0 && keep != nullptr) {
    tw_vec_buf_unswizzle(&out[0], &keep->power0, false, "", "");
    tw_vec_buf_unswizzle(&out[1], &keep->power1, false, "", "");
  }
  tw_vec_buf_free(&out[0]);
  tw_vec_buf_free(&out[1]);
  return e;
}

bench_input& input() {
  static bench_input* in = [] {
    auto* b = new bench_input;
    tw_tape_spec spec;
    spec.rate = kRate;
    spec.speed = 1.01;
    spec.noise = 0.003;
    std::vector<uint8_t> data(56 * 1024);
    // The shift makes successive 256-byte stretches differ: byte 0 is 0, while byte 256 gives
    // 33536 + 2, which is 2 after the cast.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
    spec.segments = tw_tapegen_cassette({tw_tape_file{"BENCH", 0x1900, 0x1900, data, 0}});
    b->samples = tw_tapegen_render(spec);
    // Cut or padded with silence to 26460000 samples before the buffer is built, so the pointer
    // and length handed over are final.
    b->samples.resize(kSeconds * kRate, 0.0f);

    tw_console_capture_begin();
    tw_vec_buf_init(&b->vec, b->samples.data(), static_cast<int64_t>(b->samples.size()), 1000, 1000,
                    false, "  ");
    // 44100 * 0.00083201594 is 36.69, which rounds to a window of 37 samples.
    b->window = static_cast<int>(roundf(static_cast<float>(kRate) * 0.00083201594f));
    const float h = static_cast<float>(kRate) * 0.5f;
    // Goertzel recurrence coefficients, 2 cos(w) with w in radians per sample: 3775.8804 / 22050 =
    // 0.1712 gives about 1.971, and twice that angle gives about 1.884.
    b->c0 = tw_v8f_set1(2.0f * cosf(3775.8804f / h));
    b->c1 = tw_v8f_set1(2.0f * cosf(7551.7607f / h));
    b->scale = tw_v8f_set1(0.9f);
    float max_power = 0;
    tw_goertzel_t g{nullptr, nullptr};
    goertzel_once(*b, &max_power, &g);
    tw_mark_spans(&g, max_power, static_cast<int64_t>(b->samples.size()), kRate,
                  static_cast<double>(1.5e-4f), 0.02, 2e-5, &b->spans, &b->count);
    tw_console_capture_end();
    tw_free(g.power0);
    tw_free(g.power1);
    for (int i = 0; i < b->count; i++) {
      // Silent spans add nothing and long ones are capped: 25000 samples count as 10000, 4000 as
      // 4000.
      if (b->spans[i].type != TW_SPAN_SILENT)
        b->measured += std::min<int64_t>(b->spans[i].len, 10000);
    }
    return b;
  }();
  return *in;
}

// Argument: chain groups in flight on the fast path (rows of the power
// tracks, frequency blocks of the speed scan), 1 = one at a time, -1 = the
// program's default; 0 = portable path.
void set_mode(benchmark::State& state, int groups) {
  tw_simd_force_portable(groups == 0);
  // Skipping does not return: the timed loop then runs no passes and control still reaches
  // reset_mode.
  if (groups != 0 && !tw_simd_fast()) state.SkipWithError("no AVX2+FMA");
  tw_goertzel_set_rows_per_pass(groups);
  tw_speed_set_blocks_per_pass(groups);
}

void reset_mode() {
  tw_simd_force_portable(false);
  tw_goertzel_set_rows_per_pass(0);
  tw_speed_set_blocks_per_pass(0);
}

void BM_GoertzelStage(benchmark::State& state) {
  bench_input& in = input();
  set_mode(state, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    float max_power;
    tw_console_capture_begin();
    int e = goertzel_once(in, &max_power, nullptr);
    tw_console_capture_end();
    if (e != 0) state.SkipWithError("goertzel failed");
    benchmark::DoNotOptimize(max_power);
  }
  reset_mode();
  state.counters["samples/s"] = benchmark::Counter(
      static_cast<double>(in.samples.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_TapeSpeedStage(benchmark::State& state) {
  bench_input& in = input();
  set_mode(state, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    float lo, hi;
    tw_console_capture_begin();
    int e = tw_spans_populate_tape_speeds(in.spans, in.count, kRate, in.samples.data(), &lo, &hi,
                                          false, false, nullptr);
    tw_console_capture_end();
    if (e != 0) state.SkipWithError("tape speed failed");
    benchmark::DoNotOptimize(hi);
  }
  reset_mode();
  state.counters["samples/s"] = benchmark::Counter(
      static_cast<double>(in.samples.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["spans"] = in.count;
  // The rate above is figured on the whole tape, so this tells how much of it the scan covered.
  state.counters["scanned"] = static_cast<double>(in.measured);
}

}  // namespace

BENCHMARK(BM_GoertzelStage)
    ->ArgName("groups")
    ->DenseRange(-1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TapeSpeedStage)
    ->ArgName("groups")
    ->DenseRange(-1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
