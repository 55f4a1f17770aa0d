// Output writers on a tape of realistic shape: repeated silence, leader
// and data blocks with one atom per nominal 2400 Hz cycle.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/console.h"
#include "output/csw.h"
#include "output/frexo.h"
#include "records/spans.h"

namespace {

// Times the FREXO and CSW writers, and the CSW run-length step alone, against tapes of growing
// length. tape_of() builds a tape the first time its length is asked for, outside the timed loops,
// and keeps it. make_tape strings spans together through add_span, then links each span to its
// atoms. Every benchmark reports its atom count as the problem size, from which the library fits
// how time grows with length.
constexpr int kRate = 44100;
constexpr double kCycle = 44100.0 / 2403.8;

struct bench_tape {
  std::vector<tw_span_t> spans;
  std::vector<std::vector<tw_atom_t>> atoms;
  int64_t frames = 0;
  size_t atom_count = 0;
};

// Appends a span at t.frames and moves that on by len, so spans follow without gaps. The atoms
// stay unlinked here; the seed is passed by reference so that bits run on from one data span to
// the next.
void add_span(bench_tape& t, uint8_t type, int64_t len, int natoms, uint32_t& seed) {
  tw_span_t s{};
  s.start = t.frames;
  s.len = len;
  s.type = type;
  s.speed = 1.0f;
  s.phase_ix = -1;
  std::vector<tw_atom_t> a(static_cast<size_t>(natoms));
  char bit = '1';
  for (int k = 0; k < natoms; ++k) {
    a[k] = tw_atom_t{};
    // Silence has its atoms at the start and the middle. Elsewhere the position is computed from
    // k, not added up, so rounding does not drift: with 18.346 samples a cycle, atoms 1, 2 and 3
    // fall at 18, 37 and 55.
    a[k].smpnum = s.start + (type == TW_SPAN_SILENT ? (k == 0 ? 0 : len / 2)
                                                    : static_cast<int64_t>(k * kCycle + 0.5));
    // Bits are drawn on even atoms and kept for the odd ones, so each bit covers two cycles.
    if (type == TW_SPAN_DATA && k % 2 == 0) {
      seed = seed * 1664525u + 1013904223u;
      bit = (seed >> 28) & 1 ? '1' : '0';
    }
    a[k].value = type == TW_SPAN_DATA ? bit : (type == TW_SPAN_LEADER ? '1' : '0');
  }
  t.atoms.push_back(std::move(a));
  t.spans.push_back(s);
  t.frames += len;
  t.atom_count += static_cast<size_t>(natoms);
}

// Blocks of 1 s silence, 2 s leader and 20 s data until `seconds` are filled.
bench_tape make_tape(int seconds) {
  bench_tape t;
  uint32_t seed = 1;
  // Blocks last 23 s and are added whole, so 75 s becomes 4 blocks or 92 s and 600 s becomes 27
  // blocks or 621 s.
  while (t.frames < static_cast<int64_t>(seconds) * kRate) {
    add_span(t, TW_SPAN_SILENT, kRate, 2, seed);
    add_span(t, TW_SPAN_LEADER, 2 * kRate, static_cast<int>(2 * kRate / kCycle), seed);
    add_span(t, TW_SPAN_DATA, 20 * kRate, static_cast<int>(20 * kRate / kCycle), seed);
  }
  for (size_t i = 0; i < t.spans.size(); ++i) {
    t.spans[i].atoms = t.atoms[i].data();
    t.spans[i].num_cycs = static_cast<int32_t>(t.atoms[i].size());
  }
  return t;
}

const bench_tape& tape_of(int seconds) {
  // A new length can make the vector reallocate, so a returned reference holds only until the next
  // call with another length; the moved tapes keep their atom storage, and the span pointers stay
  // good.
  static std::vector<std::pair<int, bench_tape>> cache;
  for (auto& [s, t] : cache)
    if (s == seconds) return t;
  cache.emplace_back(seconds, make_tape(seconds));
  return cache.back().second;
}

std::string out_path(const char* name) { return std::string("/tmp/tw_bench_") + name; }

void frexo(benchmark::State& state, bool compress) {
  const bench_tape& t = tape_of(static_cast<int>(state.range(0)));
  std::string path = out_path(compress ? "out.frexoz" : "out.frexo");
  char prog[] = "tarnwick";
  char* argv[] = {prog};
  for (auto _ : state) {
    tw_console_capture_begin();
    int rc = tw_write_frexo(t.spans.data(), static_cast<int>(t.spans.size()), kRate, true,
                            path.c_str(), compress, 1, argv);
    tw_console_capture_end();
    if (rc) state.SkipWithError("FREXO writer failed");
  }
  state.counters["atoms"] = static_cast<double>(t.atom_count);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.atom_count));
  state.SetComplexityN(static_cast<int64_t>(t.atom_count));
  std::remove(path.c_str());
}

void BM_Frexo(benchmark::State& state) { frexo(state, false); }
void BM_Frexoz(benchmark::State& state) { frexo(state, true); }

void BM_Csw(benchmark::State& state) {
  const bench_tape& t = tape_of(static_cast<int>(state.range(0)));
  std::string path = out_path("out.csw");
  for (auto _ : state) {
    tw_console_capture_begin();
    int rc = tw_write_csw(path.c_str(), t.spans.data(), static_cast<int>(t.spans.size()), kRate,
                          t.frames, true);
    tw_console_capture_end();
    if (rc) state.SkipWithError("CSW writer failed");
  }
  state.counters["atoms"] = static_cast<double>(t.atom_count);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.atom_count));
  state.SetComplexityN(static_cast<int64_t>(t.atom_count));
  std::remove(path.c_str());
}

// The run-length body alone (no compression, no file): shows that its
// growth stays linear in the number of pulses.
void BM_CswBody(benchmark::State& state) {
  const bench_tape& t = tape_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint8_t* body = nullptr;
    size_t cap = 0, fill = 0;
    // Kept across spans, so the gap from the last atom of one span to the first of the next is
    // counted as well.
    const tw_atom_t* prev = nullptr;
    for (const auto& s : t.spans) {
      for (int32_t k = 0; k < s.num_cycs; ++k) {
        if (prev) {
          int64_t d = s.atoms[k].smpnum - prev->smpnum;
          if (prev->value == '1') {
            // A '1' gives two runs, one for each half of the cycle; the second takes the
            // remainder, so 19 becomes 9 and 10 and the sum is kept. Any other value gives a
            // single run of the entire gap.
            csw_append_run(&body, &cap, &fill, d / 2);
            csw_append_run(&body, &cap, &fill, d - d / 2);
          } else {
            csw_append_run(&body, &cap, &fill, d);
          }
        }
        prev = &s.atoms[k];
      }
    }
    benchmark::DoNotOptimize(body);
    state.counters["body_bytes"] = static_cast<double>(fill);
    tw_free(body);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.atom_count));
  state.SetComplexityN(static_cast<int64_t>(t.atom_count));
}

}  // namespace

// Argument: seconds of tape; 600 is the ten-minute case.
BENCHMARK(BM_Frexo)
    ->Arg(75)
    ->Arg(150)
    ->Arg(300)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_Frexoz)->Arg(150)->Arg(600)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_Csw)
    ->Arg(75)
    ->Arg(150)
    ->Arg(300)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_CswBody)
    ->Arg(75)
    ->Arg(150)
    ->Arg(300)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
