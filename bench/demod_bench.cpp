// The worn-tape demodulator on a generated tape of about a minute (real
// cassette files, a little noise): the counter "x_realtime" is seconds of
// recording per second of decoding on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "demod/demod.h"
#include "tapegen/tapegen.h"

namespace {

std::vector<float> minute_tape(int rate, bool stereo) {
  std::vector<uint8_t> data(6000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + (i >> 7));
  tw_tape_spec s;
  s.rate = rate;
  s.noise = 0.05;
  if (stereo) s.wear.stereo_delay_ms = 0.3;
  s.segments = tw_tapegen_cassette({tw_tape_file{"BENCH", 0x1900, 0x1900, data}});
  return tw_tapegen_render(s);
}

void BM_Demod(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const std::vector<float> x = minute_tape(rate, channels == 2);
  const int64_t frames = static_cast<int64_t>(x.size()) / channels;
  for (auto _ : state) {
    tw_demod_result_t r;
    benchmark::DoNotOptimize(tw_demod_run(x.data(), frames, channels, rate, &r));
    benchmark::DoNotOptimize(r.stream.events.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / rate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Demod)
    ->Args({44100, 1})
    ->Args({22050, 1})
    ->Args({48000, 1})
    ->Args({44100, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
