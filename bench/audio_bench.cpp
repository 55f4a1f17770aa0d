// Audio input and conditioning on a ten-minute 44100 Hz mono 16-bit WAV:
// decoding (against plain libsndfile block reads), swizzling, the FIR
// filters and normalisation, each on the fast and the portable path.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "audio/conditioning.h"
#include "audio/fir.h"
#include "audio/vio_mem.h"
#include "common/aligned.h"
#include "common/console.h"
#include "common/simd.h"
#include "run/read_channel.h"

namespace {

// Times the way from WAV bytes to conditioned samples. wav_bytes() synthesises the recording once
// and keeps the file image in memory, so the decoding and library-read benchmarks touch no disk in
// their loops. decoded() runs that image through the decoder once, and the swizzle benchmarks read
// its result directly, while the filter and normalisation benchmarks work in place and so refill a
// work_copy for each pass. Benchmarks that choose a path switch a program-wide setting and put it
// back after their loop.
constexpr int kRate = 44100;
constexpr int64_t kFrames = int64_t{kRate} * 600;

// A tape-like signal: runs of 1200 Hz and 2400 Hz cycles with some noise.
const std::vector<uint8_t>& wav_bytes() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out;
    char path[] = "/tmp/tw_bench_audio_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return out;
    close(fd);
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(path, SFM_WRITE, &info);
    if (!sf) return out;
    std::vector<short> buf(kFrames);
    double phase = 0.0;
    uint32_t seed = 12345;
    for (int64_t i = 0; i < kFrames; ++i) {
      // The seed, and with it the bit, holds for 36 samples, about one cycle at 1201.9 Hz (0.98)
      // or two at 2403.8 Hz (1.96).
      if (i % 36 == 0) seed = seed * 1664525u + 1013904223u;  // next bit
      // Takes the top bit, since the low bits of such a generator repeat after short periods.
      double f = (seed >> 31) ? 2403.8 : 1201.9;
      // Adding up the phase keeps the wave unbroken where the frequency changes; sin(2 pi f t)
      // would jump there.
      phase += 2 * M_PI * f / kRate;
      // The seed changes only at the 36-sample boundaries, so this value is a level between about
      // -0.5 and 0.5 held for the whole run; times 300 it shifts the wave by at most 150, and the
      // peak of about 20150 fits a short.
      double noise = static_cast<double>(static_cast<int32_t>(seed * 2654435761u)) / 4.3e9;
      buf[i] = static_cast<short>(std::lrint(20000 * std::sin(phase) + 300 * noise));
    }
    sf_write_short(sf, buf.data(), kFrames);
    sf_close(sf);
    if (FILE* f = std::fopen(path, "rb")) {
      std::vector<uint8_t> tmp(1 << 20);
      size_t n;
      // Reads pieces of up to 1 MiB and appends just the n bytes received, as the last piece is
      // usually short.
      while ((n = std::fread(tmp.data(), 1, tmp.size(), f)) > 0)
        out.insert(out.end(), tmp.begin(), tmp.begin() + static_cast<long>(n));
      std::fclose(f);
    }
    std::remove(path);
    return out;
  }();
  return bytes;
}

// The decoded recording, shared by the kernel benchmarks.
const tw_audio_t& decoded() {
  static tw_audio_t a = [] {
    tw_audio_t r = {};
    const auto& b = wav_bytes();
    tw_console_capture_begin();
    tw_decode_audio(b.data(), static_cast<int64_t>(b.size()), "bench.wav", 0, &r, false);
    tw_console_capture_end();
    return r;
  }();
  return a;
}

void set_path(benchmark::State& st, bool portable) {
  tw_simd_force_portable(portable);
  if (!portable && !tw_simd_fast()) st.SkipWithError("no AVX2+FMA on this processor");
}

void BM_Decode(benchmark::State& st) {
  const auto& b = wav_bytes();
  for (auto _ : st) {
    // The result is released inside the loop, so the time includes freeing as well as decoding.
    tw_audio_t a = {};
    tw_console_capture_begin();
    int rc = tw_decode_audio(b.data(), static_cast<int64_t>(b.size()), "bench.wav", 0, &a, false);
    tw_console_capture_end();
    if (rc != 0) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(a.samples);
    tw_audio_free(&a);
  }
  st.SetItemsProcessed(st.iterations() * kFrames);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// Plain libsndfile over the same memory file, in blocks of 64k frames: the
// floor for what decoding can cost.
void BM_SndfileBlockRead(benchmark::State& st) {
  const auto& b = wav_bytes();
  SF_VIRTUAL_IO vio = {sfcb_get_filelen, sfcb_seek, sfcb_read, sfcb_write, sfcb_tell};
  for (auto _ : st) {
    tw_vio_mem_t m = {b.data(), static_cast<int64_t>(b.size()), 0, 0};
    SF_INFO info = {};
    SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, &info, &m);
    tw_block<float> out(tw_alloc_array<float>(static_cast<size_t>(info.frames)));
    int64_t done = 0;
    // The last request is cut to what is left: 26460000 frames make 403 full blocks and one of
    // 48992.
    while (done < info.frames) {
      sf_count_t n =
          sf_readf_float(sf, out.get() + done, std::min<int64_t>(65536, info.frames - done));
      // Ends the loop if the data stop before the frame count in the header is reached; done would
      // otherwise stand still forever.
      if (n <= 0) break;
      done += n;
    }
    sf_close(sf);
    benchmark::DoNotOptimize(out.get());
  }
  st.SetItemsProcessed(st.iterations() * kFrames);
}
BENCHMARK(BM_SndfileBlockRead)->Unit(benchmark::kMillisecond);

// One frame per library call, for comparison with the block reads.
void BM_SndfileFrameByFrame(benchmark::State& st) {
  const auto& b = wav_bytes();
  SF_VIRTUAL_IO vio = {sfcb_get_filelen, sfcb_seek, sfcb_read, sfcb_write, sfcb_tell};
  for (auto _ : st) {
    tw_vio_mem_t m = {b.data(), static_cast<int64_t>(b.size()), 0, 0};
    SF_INFO info = {};
    SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, &info, &m);
    tw_block<float> out(tw_alloc_array<float>(static_cast<size_t>(info.frames)));
    for (int64_t i = 0; i < info.frames; ++i) {
      // sf_readf_float writes one float per channel, so two leave room for a stereo frame; the
      // first is kept.
      float frame[2];
      if (sf_readf_float(sf, frame, 1) < 1) break;
      out.get()[i] = frame[0];
    }
    sf_close(sf);
    benchmark::DoNotOptimize(out.get());
  }
  st.SetItemsProcessed(st.iterations() * kFrames);
}
BENCHMARK(BM_SndfileFrameByFrame)->Unit(benchmark::kMillisecond);

void BM_Swizzle(benchmark::State& st) {
  const tw_audio_t& a = decoded();
  set_path(st, st.range(0) != 0);
  for (auto _ : st) {
    tw_vec_buf_t vb;
    tw_console_capture_begin();
    tw_vec_buf_init(&vb, a.samples, a.frames, 1000, 1000, false, "  ");
    tw_console_capture_end();
    benchmark::DoNotOptimize(vb.data);
    tw_vec_buf_free(&vb);
  }
  tw_simd_force_portable(false);
  st.SetItemsProcessed(st.iterations() * kFrames);
}
BENCHMARK(BM_Swizzle)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Unswizzle(benchmark::State& st) {
  const tw_audio_t& a = decoded();
  set_path(st, st.range(0) != 0);
  for (auto _ : st) {
    float* out = nullptr;
    tw_console_capture_begin();
    tw_vec_buf_unswizzle(&a.vec, &out, false, "  ", "");
    tw_console_capture_end();
    benchmark::DoNotOptimize(out);
    tw_free(out);
  }
  tw_simd_force_portable(false);
  st.SetItemsProcessed(st.iterations() * kFrames);
}
BENCHMARK(BM_Unswizzle)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A working copy of the decoded buffer (made outside the timed region).
struct work_copy {
  tw_vec_buf_t vb;
  tw_block<float> block;
  // Copying the struct also copies the pointer to the shared samples, so data is redirected at
  // once to a block of the copy's own.
  work_copy() : vb(decoded().vec) {
    block.reset(tw_alloc_array<float>(static_cast<size_t>(vb.rows) * 8));
    vb.data = block.get();
  }
  void reset() {
    // Restores the other fields too, in case a run changed them. The assignment brings back the
    // shared pointer, so data must be set again before the copy, whose size is eight floats of 4
    // bytes a row, 32 bytes.
    vb = decoded().vec;
    vb.data = block.get();
    std::memcpy(vb.data, decoded().vec.data, static_cast<size_t>(vb.rows) * 32);
  }
};

void BM_Fir(benchmark::State& st) {
  const uint32_t type = static_cast<uint32_t>(st.range(0));
  set_path(st, st.range(1) != 0);
  static tw_fir_t f;
  work_copy w;
  for (auto _ : st) {
    // Filtering overwrites the samples, so without the reset a second pass would filter its own
    // output; the untimed part also rebuilds the filter.
    st.PauseTiming();
    w.reset();
    tw_fir_vec_init(&f, type, 2);
    st.ResumeTiming();
    tw_console_capture_begin();
    tw_fir_vec_run(&w.vb, &f, false);
    tw_console_capture_end();
    benchmark::DoNotOptimize(w.vb.data);
  }
  tw_simd_force_portable(false);
  st.SetItemsProcessed(st.iterations() * kFrames);
}
// Arguments: filter type (3 input bandpass, 147 taps; 1 carrier, 221 taps),
// portable path. The portable path makes one library call per
// multiply-add, so it gets a single pass.
BENCHMARK(BM_Fir)
    ->ArgNames({"type", "portable"})
    ->Args({3, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// The iteration count belongs to a whole registration, so the portable pairs need one of their
// own.
BENCHMARK(BM_Fir)
    ->ArgNames({"type", "portable"})
    ->Args({3, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_Normalise(benchmark::State& st) {
  set_path(st, st.range(0) != 0);
  work_copy w;
  for (auto _ : st) {
    st.PauseTiming();
    // Without this, later passes would normalise samples that are already normalised and so
    // measure other input than the first.
    w.reset();
    st.ResumeTiming();
    tw_console_capture_begin();
    tw_normalise_vector(&w.vb, false);
    tw_console_capture_end();
    benchmark::DoNotOptimize(w.vb.data);
  }
  tw_simd_force_portable(false);
  st.SetItemsProcessed(st.iterations() * kFrames);
}
BENCHMARK(BM_Normalise)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
