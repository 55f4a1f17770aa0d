// The block reporter on a 30-minute tape of real cassette files (leader,
// 256-byte blocks, silence between files): reading each image kind,
// decoding, and both reports.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/tarnwick-blocks/block_report.h"
#include "common/codes.h"
#include "common/console.h"
#include "output/csw.h"
#include "output/frexo.h"
#include "records/spans.h"
#include "tape/blocks.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tapegen/tapegen.h"

namespace {

// Makes one tape in memory, writes it as three image files and times the way back from file to
// report. image() does the making on its first call, before a timed loop begins, and hands out a
// path by kind: 0 plain FREXO, 1 compressed FREXO, 2 CSW. Reading, framing and parsing then follow
// in that order, each on the result of the step before. The report and repeat-parse benchmarks
// take these results from parsed_image, so their loops read no files.
constexpr int kRate = 44100;

// spans[i] and atoms[i] belong together, and finish() must come last to link them. Moving the
// struct keeps the links, as the inner vectors keep their storage; a copy's spans would point into
// the original.
struct blocks_tape {
  std::vector<tw_span_t> spans;
  std::vector<std::vector<tw_atom_t>> atoms;
  double pos = 0.0;
  int64_t frames = 0;
  int blocks = 0;

  // Adds one atom per character, each kRate / TW_TAPEGEN_F1 samples after the last. pos keeps the
  // fraction, and start and end are both rounded from it, so the next span starts exactly where
  // this one ends.
  void span(uint8_t type, const std::string& values) {
    tw_span_t s = tw_span_new(std::llround(pos), 0, type);
    s.speed = 1.0f;
    std::vector<tw_atom_t> a(values.size());
    for (size_t k = 0; k < values.size(); ++k) {
      a[k] = tw_atom_t{};
      a[k].smpnum = std::llround(pos);
      a[k].value = values[k];
      pos += kRate / TW_TAPEGEN_F1;
    }
    s.len = std::llround(pos) - s.start;
    s.num_cycs = static_cast<int32_t>(a.size());
    atoms.push_back(std::move(a));
    spans.push_back(s);
  }
  void silence(double seconds) {
    tw_span_t s = tw_span_new(std::llround(pos), std::llround(seconds * kRate), TW_SPAN_SILENT);
    // Two '0' atoms stand for the gap: with 44100 samples they lie at start + 1 and start + 22050.
    std::vector<tw_atom_t> a(2);
    a[0] = tw_atom_t{};
    a[0].smpnum = s.start + 1;
    a[0].value = '0';
    a[1] = a[0];
    a[1].smpnum = s.start + s.len / 2;
    s.num_cycs = 2;
    atoms.push_back(std::move(a));
    spans.push_back(s);
    pos += static_cast<double>(s.len);
  }
  void finish() {
    for (size_t i = 0; i < spans.size(); ++i) spans[i].atoms = atoms[i].data();
    frames = std::llround(pos) + 100;
  }
};

// Files of 10 KB (40 blocks) until 30 minutes are filled.
blocks_tape make_tape() {
  blocks_tape t;
  uint32_t seed = 1;
  // Length is tested only between files, so the last one is written whole and may pass the 30
  // minutes.
  for (int f = 0; t.pos < 1800.0 * kRate; ++f) {
    std::vector<uint8_t> data(10240);
    // Stores the top byte of the generator, whose low bits repeat soon; the seed runs on from file
    // to file, so their contents differ.
    for (uint8_t& b : data) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    tw_tape_file file{"FILE" + std::to_string(f), 0x1900, 0x8023, data, 0};
    if (f > 0) t.silence(1.0);
    t.span(TW_SPAN_LEADER, std::string(12000, '1'));
    for (const auto& block : tw_tapegen_cassette_blocks(file)) {
      t.span(TW_SPAN_DATA, tw_tapegen_atoms_of(block));
      t.span(TW_SPAN_LEADER, std::string(1440, '1'));
      ++t.blocks;
    }
  }
  t.finish();
  return t;
}

// The three images, written once through the program's own writers.
const std::string& image(int kind) {
  static std::string paths[3];
  static bool made = false;
  if (!made) {
    made = true;
    blocks_tape t = make_tape();
    std::string base = "/tmp/tw_blocks_bench_" + std::to_string(getpid());
    char arg0[] = "tarnwick";
    char* argv[] = {arg0};
    paths[0] = base + ".frexo";
    paths[1] = base + ".frexoz";
    paths[2] = base + ".csw";
    tw_console_capture_begin();
    int n = static_cast<int>(t.spans.size());
    tw_write_frexo(t.spans.data(), n, kRate, true, paths[0].c_str(), false, 1, argv);
    tw_write_frexo(t.spans.data(), n, kRate, true, paths[1].c_str(), true, 1, argv);
    tw_write_csw(paths[2].c_str(), t.spans.data(), n, kRate, t.frames, true);
    tw_console_capture_end();
    // The images go when the benchmark program ends (TW_BLOCKS_BENCH_KEEP
    // keeps them for timing the command itself).
    if (!std::getenv("TW_BLOCKS_BENCH_KEEP"))
      std::atexit([] {
        // paths is static, so the lambda needs no capture and fits atexit; it was constructed
        // before the registration, so it is destroyed after this has run.
        for (const std::string& p : paths) std::remove(p.c_str());
      });
  }
  return paths[kind];
}

void BM_BlocksReadAndDecode(benchmark::State& state) {
  const std::string& path = image(static_cast<int>(state.range(0)));
  int64_t blocks = 0;
  for (auto _ : state) {
    tw_tape_image_t tape;
    std::string err;
    if (tw_tape_read_image(path.c_str(), &tape, &err) != TW_OK) {
      state.SkipWithError(err.c_str());
      return;
    }
    tw_tape_stream_t stream;
    tw_tape_frame_image(tape, &stream);
    tw_tape_blocks_t d;
    tw_tape_parse_blocks(&stream, &d);
    blocks = static_cast<int64_t>(d.blocks.size());
    // The tape was written undamaged, so a block not counted as good means the timed work went
    // wrong.
    if (d.good_blocks != static_cast<int>(d.blocks.size())) state.SkipWithError("bad blocks");
    benchmark::DoNotOptimize(d.blocks.data());
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.SetLabel(path.substr(path.rfind('.') + 1));
}
BENCHMARK(BM_BlocksReadAndDecode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The first image read, framed and parsed, outside the timed loop.
struct parsed_image {
  tw_tape_image_t tape;
  tw_tape_stream_t stream;
  tw_tape_blocks_t d;
  parsed_image() {
    std::string err;
    tw_tape_read_image(image(0).c_str(), &tape, &err);
    tw_tape_frame_image(tape, &stream);
    tw_tape_parse_blocks(&stream, &d);
  }
};

void BM_BlocksReports(benchmark::State& state) {
  parsed_image p;
  for (auto _ : state) {
    tw_console_capture_begin();
    tw_blocks_report_text("bench", p.tape, p.d, "");
    tw_blocks_report_json("bench", p.tape, p.d, "");
    benchmark::DoNotOptimize(tw_console_capture_end().size());
  }
}
BENCHMARK(BM_BlocksReports)->Unit(benchmark::kMillisecond);

// What a repair loop pays: the whole stream parsed again, and one block
// parsed again from its sync byte (per block of the tape).
void BM_TapeParseAgain(benchmark::State& state) {
  parsed_image p;
  const bool one = state.range(0) == 1;
  size_t k = 0;
  for (auto _ : state) {
    if (one) {
      tw_tape_block_t b;
      // Walks through the blocks in turn, wrapping at the end, so the time is an average over the
      // tape; the first event of a block gives the place in the stream to start from.
      tw_tape_parse_block_at(
          p.stream, static_cast<size_t>(p.d.blocks[k++ % p.d.blocks.size()].events[0]), &b);
      benchmark::DoNotOptimize(b.data_crc);
    } else {
      tw_tape_parse_blocks(&p.stream, &p.d);
      benchmark::DoNotOptimize(p.d.good_blocks);
    }
  }
  state.SetLabel(one ? "one block" : "whole stream");
}
BENCHMARK(BM_TapeParseAgain)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
