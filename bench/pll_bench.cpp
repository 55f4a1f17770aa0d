// PLL chain on ten minutes of 44100 Hz tape: carrier preparation (doubling,
// mixing, carrier filter, clipping for all four phases) and the loop itself
// (phase measurement with four loops per sample, and PLL sync).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "common/console.h"
#include "common/simd.h"
#include "records/spans.h"
#include "sync/phases.h"
#include "sync/pll_carrier.h"
#include "sync/pll_kernels.h"
#include "sync/pll_sync.h"

namespace {

// Measures the PLL path in stages that share one generated recording. tape() provides samples and
// spans; preparation turns the samples into four int8 carrier tracks, and the two loop benchmarks
// read these from shared_carriers(), which makes them once. The kernel benchmark bypasses that
// chain and calls the row functions directly on copies of the samples. The loop benchmarks work on
// copies of the spans, so the shared tape stays as built.
constexpr int kRate = 44100;
constexpr int64_t kFrames = 10LL * 60 * kRate;

// Blocks of leader (0.6 s) then data (5 s), phase-continuous FSK with
// random bits, a little noise, and a short silence every minute.
struct bench_tape {
  std::vector<float> x;
  std::vector<tw_span_t> spans;

  bench_tape() {
    x.assign((size_t)kFrames, 0.0f);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    double phase = 0.0;
    int64_t k = 0;
    // phase is shared by all calls, so a change of frequency does not break the wave; k stops at
    // the end of the tape.
    auto emit = [&](double freq, int64_t n) {
      for (int64_t j = 0; j < n && k < kFrames; ++j, ++k) {
        x[(size_t)k] = 0.5f * (float)std::sin(phase) + noise(rng);
        phase += 2.0 * M_PI * freq / kRate;
      }
    };
    auto add = [&](uint8_t type, int64_t from) {
      tw_span_t s = tw_span_new(from, k - from, type);
      s.speed = 1.0f;
      spans.push_back(s);
    };
    int64_t next_silence = 0;
    while (k < kFrames) {
      int64_t from = k;
      if (k >= next_silence) {
        for (int64_t j = 0; j < kRate / 2 && k < kFrames; ++j, ++k) x[(size_t)k] = noise(rng);
        add(TW_SPAN_SILENT, from);
        // Steps from the planned time, not from k, so a silence that waits for the end of a block
        // does not push later ones back.
        next_silence += 60LL * kRate;
        from = k;
      }
      emit(2403.8, (int64_t)(0.6 * kRate));
      add(TW_SPAN_LEADER, from);
      from = k;
      for (int bit = 0; bit < 5 * 1200 && k < kFrames; ++bit) {
        // Both kinds of bit round to 37 samples (36.69), two cycles or one, so 6000 bits make
        // 222000 samples, about 5.03 s.
        if (rng() & 1)
          emit(2403.8, (int64_t)std::lround(2.0 * kRate / 2403.8));
        else
          emit(1201.9, (int64_t)std::lround(kRate / 1201.9));
      }
      // The tape can end within a leader, and then no empty data span is added.
      if (k > from) add(TW_SPAN_DATA, from);
    }
  }
};

const bench_tape& tape() {
  static const bench_tape t;
  return t;
}

// Owns four tracks and frees them with tw_free at the end of its life. It must not be copied,
// since both copies would free the same memory.
struct carriers_t {
  int8_t* c[4] = {nullptr, nullptr, nullptr, nullptr};
  ~carriers_t() {
    for (int8_t* p : c) tw_free(p);
  }
};

int make_carriers(carriers_t& out) {
  const bench_tape& t = tape();
  tw_vec_buf_t vb{};
  const uint8_t all[4] = {1, 1, 1, 1};
  tw_console_capture_begin();
  int r = tw_vec_buf_init(&vb, t.x.data(), kFrames, 1000, 1000, false, "  ");
  // Each step runs only if the one before returned 0, and the buffer is released on either
  // outcome.
  if (r == 0) r = tw_pll_freq_double(&vb, nullptr, false);
  if (r == 0) r = tw_pll_make_carriers(&vb, all, kRate, out.c, false, nullptr);
  tw_console_capture_end();
  tw_vec_buf_free(&vb);
  return r;
}

const carriers_t& shared_carriers() {
  static carriers_t c;
  // The static result makes the preparation run once, on the first call; c is declared first
  // because it has to exist before it is filled.
  static const int r = make_carriers(c);
  (void)r;
  return c;
}

void BM_PllCarrierPreparation(benchmark::State& state) {
  const bench_tape& t = tape();
  for (auto _ : state) {
    // The preparation releases the recording's buffer: a fresh one each time.
    state.PauseTiming();
    tw_vec_buf_t vb{};
    tw_console_capture_begin();
    tw_vec_buf_init(&vb, t.x.data(), kFrames, 1000, 1000, false, "  ");
    tw_console_capture_end();
    state.ResumeTiming();
    // Declared inside the loop, so its tracks are freed at the end of each pass, within the timed
    // part.
    carriers_t c;
    const uint8_t all[4] = {1, 1, 1, 1};
    tw_console_capture_begin();
    int r = tw_pll_freq_double(&vb, nullptr, false);
    if (r == 0) r = tw_pll_make_carriers(&vb, all, kRate, c.c, false, nullptr);
    tw_console_capture_end();
    tw_vec_buf_free(&vb);
    if (r != 0) state.SkipWithError("carrier preparation failed");
    benchmark::DoNotOptimize(c.c[3]);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_PllCarrierPreparation)->Unit(benchmark::kMillisecond)->Iterations(2);

// The row kernels of the preparation over the same number of rows.
// Arg 0: 0 doubling, 1 mixing, 2 clipping; arg 1: 1 AVX2+FMA, 0 portable.
void BM_PllCarrierKernel(benchmark::State& state) {
  tw_simd_force_portable(state.range(1) == 0);
  const int64_t rows = kFrames / 8 + 2000;
  tw_block<float> a(tw_alloc_array<float>((size_t)rows * 8));
  tw_block<float> b(tw_alloc_array<float>((size_t)rows * 8));
  tw_block<float> out(tw_alloc_array<float>((size_t)rows * 8));
  std::vector<int8_t> clipped((size_t)rows * 8);
  const std::vector<float>& x = tape().x;
  // The rows hold 16000 samples more than the recording, and these wrap round to its start; b is
  // the same signal 40 samples, or five rows, ahead.
  for (int64_t j = 0; j < rows * 8; ++j) {
    a.get()[j] = x[(size_t)(j % kFrames)];
    b.get()[j] = x[(size_t)((j + 40) % kFrames)];
  }
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: tw_pll_double_rows(a.get(), out.get(), rows); break;
      case 1: tw_pll_mix_doubled_rows(a.get(), b.get(), out.get(), rows); break;
      default: tw_pll_clip_rows_to_lanes(a.get(), clipped.data(), rows, 0, rows); break;
    }
    benchmark::DoNotOptimize(out.get()[rows * 4]);
    benchmark::DoNotOptimize(clipped[(size_t)rows * 4]);
  }
  tw_simd_force_portable(false);
  state.SetItemsProcessed(state.iterations() * rows * 8);
}
BENCHMARK(BM_PllCarrierKernel)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond);

// Four loops over every sample of the recording.
void BM_PllPhaseMeasurement(benchmark::State& state) {
  const carriers_t& c = shared_carriers();
  std::vector<tw_span_t> spans = tape().spans;
  int8_t* car[4] = {c.c[0], c.c[1], c.c[2], c.c[3]};
  for (auto _ : state) {
    tw_console_capture_begin();
    int r =
        tw_get_data_span_phases_by_pll(kFrames, spans.data(), (int)spans.size(), kRate, false, car);
    tw_console_capture_end();
    if (r != 0) state.SkipWithError("phase measurement failed");
  }
  state.SetItemsProcessed(state.iterations() * kFrames * 4);
}
BENCHMARK(BM_PllPhaseMeasurement)->Unit(benchmark::kMillisecond)->Iterations(2);

// One loop over every sample, collecting the atoms of the data spans.
void BM_PllSync(benchmark::State& state) {
  const carriers_t& c = shared_carriers();
  int8_t* car[4] = {c.c[0], c.c[1], c.c[2], c.c[3]};
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh copy each pass, because the atom arrays are freed below and their pointers would
    // otherwise be left dangling in the spans.
    std::vector<tw_span_t> spans = tape().spans;
    // Gives each span a phase index directly, so sync can run without the phase measurement before
    // it.
    for (auto& s : spans) s.phase_ix = 0;
    state.ResumeTiming();
    tw_console_capture_begin();
    int r = tw_derive_sync_pll(kFrames, kRate, spans.data(), (int)spans.size(), car, nullptr, false,
                               false);
    tw_console_capture_end();
    if (r != 0) state.SkipWithError("PLL sync failed");
    for (auto& s : spans) tw_free(s.atoms);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_PllSync)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
