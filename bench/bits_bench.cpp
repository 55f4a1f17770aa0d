// Frequency-domain sync and the atom power search on ten minutes of
// 44100 Hz power tracks laid out like tape: leader (0.6 s) then data
// (5 s) of random bits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bits/atom_powers.h"
#include "common/aligned.h"
#include "common/console.h"
#include "records/spans.h"
#include "sync/freq_sync.h"

namespace {

// Feeds tw_sync_freq and tw_span_measure_atom_powers with made-up power tracks, so that no
// Goertzel pass is needed. tracks() builds the two tracks and their spans once; each benchmark
// works on its own copy of the spans, because sync hangs newly allocated atom arrays on them. The
// power search needs those atoms, so its benchmark runs sync once before the loop, while the sync
// benchmark frees them after each pass.
constexpr int kRate = 44100;
constexpr int64_t kFrames = 10LL * 60 * kRate;

struct bench_tracks {
  std::vector<float> p0, p1;
  std::vector<tw_span_t> spans;

  bench_tracks() : p0((size_t)kFrames, 0.0f), p1((size_t)kFrames, 0.0f) {
    std::mt19937 rng(11);
    const double slot = kRate / 2403.8;
    int64_t k = 0;
    // Writes n samples at the shared position k and stops at the end of the tape, so callers need
    // no bounds check of their own; the track of the current tone gets 1.0 and the other 0.1.
    auto paint = [&](bool one, int64_t n) {
      for (int64_t j = 0; j < n && k < kFrames; ++j, ++k) {
        p0[(size_t)k] = one ? 0.1f : 1.0f;
        p1[(size_t)k] = one ? 1.0f : 0.1f;
      }
    };
    while (k < kFrames) {
      int64_t from = k;
      paint(true, (int64_t)(0.6 * kRate));
      spans.push_back(tw_span_new(from, k - from, TW_SPAN_LEADER));
      from = k;
      double end = (double)k;
      for (int bit = 0; bit < 5 * 1200 && k < kFrames; ++bit) {
        // A bit is 36.69 samples; end keeps the fraction, so rounding errors do not add up: the
        // first bit gets 36 samples, the second 73 - 36 = 37.
        end += 2.0 * slot;
        paint(rng() & 1, (int64_t)end - k);
      }
      spans.push_back(tw_span_new(from, k - from, TW_SPAN_DATA));
    }
    for (tw_span_t& s : spans) s.speed = 1.0f;
  }
};

const bench_tracks& tracks() {
  static bench_tracks t;
  return t;
}

// Clears the pointers after freeing, so the same spans can go through sync again.
void free_atoms(std::vector<tw_span_t>& spans) {
  for (tw_span_t& s : spans) {
    tw_free(s.atoms);
    s.atoms = nullptr;
    s.num_cycs = 0;
  }
}

void BM_FreqSync(benchmark::State& state) {
  const bench_tracks& t = tracks();
  std::vector<tw_span_t> spans = t.spans;
  const tw_goertzel_t g{const_cast<float*>(t.p0.data()), const_cast<float*>(t.p1.data())};
  tw_inspect_block_t insp{};
  for (auto _ : state) {
    tw_console_capture_begin();
    const int rc =
        tw_sync_freq(kRate, spans.data(), (int)spans.size(), &g, 1.0f, &insp, true, false);
    tw_console_capture_end();
    if (rc != 0) state.SkipWithError("sync failed");
    state.PauseTiming();
    free_atoms(spans);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_FreqSync)->Unit(benchmark::kMillisecond);

void BM_AtomPowerSearch(benchmark::State& state) {
  const bench_tracks& t = tracks();
  std::vector<tw_span_t> spans = t.spans;
  const tw_goertzel_t g{const_cast<float*>(t.p0.data()), const_cast<float*>(t.p1.data())};
  tw_inspect_block_t insp{};
  tw_console_capture_begin();
  tw_sync_freq(kRate, spans.data(), (int)spans.size(), &g, 1.0f, &insp, true, false);
  tw_console_capture_end();
  for (auto _ : state) {
    tw_console_capture_begin();
    const int rc =
        tw_span_measure_atom_powers(kFrames, spans.data(), (int)spans.size(), false, 0, &g);
    tw_console_capture_end();
    if (rc != 0) state.SkipWithError("measurement failed");
  }
  free_atoms(spans);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AtomPowerSearch)->Unit(benchmark::kMillisecond);

}  // namespace
