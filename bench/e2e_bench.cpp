// The floor under a whole decoding run: how long libsndfile alone takes to
// read a recording into floats, in large blocks. bench/run_e2e_bench.sh
// names the file in TW_BENCH_WAV and puts the figure beside the run's.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void BM_E2eLibsndfileRead(benchmark::State& state) {
  const char* path = std::getenv("TW_BENCH_WAV");
  if (path == nullptr || *path == '\0') {
    state.SkipWithError("set TW_BENCH_WAV to a recording (bench/run_e2e_bench.sh does)");
    return;
  }
  constexpr sf_count_t kBlock = 1 << 16;  // frames per read call
  int64_t frames = 0;
  for (auto _ : state) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(path, SFM_READ, &info);
    if (sf == nullptr) {
      state.SkipWithError(sf_strerror(nullptr));
      return;
    }
    // The whole recording in memory, as the program holds it.
    std::vector<float> all(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_count_t done = 0;
    while (done < info.frames) {
      sf_count_t n = sf_readf_float(sf, all.data() + done * info.channels, kBlock);
      if (n <= 0) break;
      done += n;
    }
    sf_close(sf);
    benchmark::DoNotOptimize(all.data());
    frames = done;
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_E2eLibsndfileRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
