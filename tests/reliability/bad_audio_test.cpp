// Malformed input files: each ends with its documented code and message,
// decodes no more than the data it holds, and finishes promptly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reliability/reliability.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

void put_le(bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct wav_opts {
  uint32_t frames = 1000;
  uint32_t rate = 22050;
  uint16_t channels = 1;
  int64_t riff_size = -1;  // -1: the true size
  int64_t fmt_size = 16;
  int64_t data_size = -1;  // -1: the true size
};

// 16-bit PCM WAV with a tone; every size field can lie.
bytes wav(const wav_opts& o) {
  bytes data;
  for (uint32_t i = 0; i < o.frames * o.channels; ++i) {
    put_le(data, static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.7))), 2);
  }
  bytes body = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  put_le(body, static_cast<uint32_t>(o.fmt_size), 4);
  put_le(body, 1, 2);
  put_le(body, o.channels, 2);
  put_le(body, o.rate, 4);
  put_le(body, o.rate * o.channels * 2, 4);
  put_le(body, o.channels * 2u, 2);
  put_le(body, 16, 2);
  body.insert(body.end(), {'d', 'a', 't', 'a'});
  put_le(body,
         o.data_size < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(o.data_size),
         4);
  body.insert(body.end(), data.begin(), data.end());
  bytes f = {'R', 'I', 'F', 'F'};
  put_le(f,
         o.riff_size < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(o.riff_size),
         4);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// AIFF, 16-bit mono at 22050 Hz, whose COMM chunk declares `declared`
// frames while `real` follow.
bytes aiff(uint32_t declared, uint32_t real) {
  auto be = [](bytes& b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  bytes comm;
  be(comm, 1, 2);
  be(comm, declared, 4);
  be(comm, 16, 2);
  comm.insert(comm.end(), {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});  // 22050 as 80-bit float
  bytes ssnd(8, 0);
  for (uint32_t i = 0; i < real; ++i) ssnd.insert(ssnd.end(), {0x10, 0x00});
  bytes body = {'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M'};
  be(body, static_cast<uint32_t>(comm.size()), 4);
  body.insert(body.end(), comm.begin(), comm.end());
  body.insert(body.end(), {'S', 'S', 'N', 'D'});
  be(body, static_cast<uint32_t>(ssnd.size()), 4);
  body.insert(body.end(), ssnd.begin(), ssnd.end());
  bytes f = {'F', 'O', 'R', 'M'};
  be(f, static_cast<uint32_t>(body.size()), 4);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A short generated FLAC whose stream header declares `declared` samples
// (0 means "unknown"); `keep` < 1 cuts the file to that fraction.
bytes flac(int64_t declared, double keep = 1.0) {
  tw_tape_spec spec;
  spec.rate = 22050;
  spec.format = tw_tape_format::flac;
  spec.segments = {tw_seg_leader(0.1), tw_seg_data({0x2A, 0x55}), tw_seg_leader(0.05)};
  bytes f;
  if (tw_tapegen_write_memory(spec, &f) != 0 || f.size() < 26) return {};
  if (declared >= 0) {
    f[21] = static_cast<uint8_t>((f[21] & 0xF0) | ((declared >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) f[22 + i] = static_cast<uint8_t>(declared >> (8 * (3 - i)));
  }
  f.resize(static_cast<size_t>(f.size() * keep));
  return f;
}

// A short Ogg Vorbis file cut to its first `keep` bytes (inside its
// headers: libvorbis then keeps memory libsndfile cannot free, which the
// sanitizer runs ignore by tests/lsan.supp; ours would still fail).
bytes ogg_cut(size_t keep) {
  tw_tape_spec spec;
  spec.rate = 22050;
  spec.sf_format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  spec.segments = {tw_seg_leader(0.5), tw_seg_data({0x2A, 0x55}), tw_seg_leader(0.5)};
  bytes f;
  if (tw_tapegen_write_memory(spec, &f) != 0 || f.size() <= keep) {
    ADD_FAILURE() << "no Ogg file of more than " << keep << " bytes (" << f.size() << ")";
    return {};
  }
  f.resize(keep);
  return f;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes prefix(bytes b, size_t n) {
  b.resize(n);
  return b;
}

bytes noise(size_t n) {
  bytes b(n);
  uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

struct bad_case {
  const char* name;
  std::function<bytes()> make;
  int rc;
  std::string message;  // printed by the run
};

TEST(BadAudio, EveryMalformedInputEndsWithItsCode) {
  const std::string no_open = "B: tw_decode_audio: sf_open_virtual failed [";
  const std::string no_frames = "E: libsndfile produced no frames. Aborting.\n";
  const std::string too_many = "E: libsndfile produced too many frames. Aborting.\n";
  const std::string truncated = "\nE: libsndfile's sf_readf_double() was truncated (pos is 0x";
  const bad_case cases[] = {
      {"empty", [] { return bytes{}; }, 15, no_open},
      {"text", [] { return text("This is not a recording at all.\n"); }, 15, no_open},
      {"noise", [] { return noise(5000); }, 15, no_open},
      {"header cut in fmt", [] { return prefix(wav({}), 20); }, 15, no_open},
      {"fmt chunk size lies", [] { return wav({.fmt_size = 0xFFFFFF00}); }, 15, no_open},
      {"no channels", [] { return wav({.channels = 0}); }, 15, no_open},
      {"rate 0", [] { return wav({.rate = 0}); }, 15, no_open},
      {"header only", [] { return prefix(wav({}), 44); }, 20, no_frames},
      {"zero-length data", [] { return wav({.frames = 0}); }, 20, no_frames},
      // Chunk sizes beyond the file: only the data present is decoded.
      {"data size lies", [] { return wav({.data_size = 1000000}); }, 0,
       "  mono, 1000 slices: done.\n"},
      {"data size 4 GB", [] { return wav({.data_size = 0xFFFFFFF0}); }, 0,
       "  mono, 1000 slices: done.\n"},
      {"riff size lies", [] { return wav({.riff_size = 0xFFFFFFF0}); }, 0,
       "  mono, 1000 slices: done.\n"},
      {"cut inside a sample", [] { return prefix(wav({}), 44 + 1001); }, 0,
       "  mono, 500 slices: done.\n"},
      {"aiff declares more frames", [] { return aiff(1400000000u, 1000); }, 0,
       "  mono, 1000 slices: done.\n"},
      // A frame count is believed only as far as the data delivers it.
      {"flac declares too many", [] { return flac(345600001); }, 16,
       "345600001 slices: " + too_many},
      {"flac of unknown length", [] { return flac(0); }, 16, too_many},
      {"flac declares ten million", [] { return flac(10000000); }, 17, truncated},
      {"flac cut in half", [] { return flac(-1, 0.5); }, 17, truncated},
      {"ogg cut in its headers", [] { return ogg_cut(3000); }, 15, no_open},
  };
  tw_test_tmpdir d;
  for (const bad_case& c : cases) {
    const bytes b = c.make();
    {
      std::ofstream f(d.file("in.bin"), std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    fs::remove(d.file("tw.frexo"));
    const auto t0 = std::chrono::steady_clock::now();
    rel_run_result r = rel_run(d.path(), {"-q", "in.bin"});
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.rc, c.rc) << c.name << ":\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ":\n" << r.out;
    EXPECT_EQ(r.leaked, 0) << c.name;
    EXPECT_EQ(r.fds_leaked, 0) << c.name;
    EXPECT_LT(secs, 20.0) << c.name << " hangs";  // a hang guard, not a speed test
    EXPECT_EQ(tw_test_exists(d.file("tw.frexo")), c.rc == 0) << c.name;
  }
}

TEST(BadAudio, InputOneByteOverTheLimitIsRefusedBeforeItIsRead) {
  tw_test_tmpdir d;
  const std::string path = d.file("huge.wav");
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const bool sparse = ftruncate(fd, 5529600001LL) == 0;
  close(fd);
  if (!sparse) GTEST_SKIP() << "no sparse files here";
  rel_run_result r = rel_run(d.path(), {"-q", "huge.wav"});
  EXPECT_EQ(r.rc, 8);
  EXPECT_NE(
      r.out.find("\nE: File \"huge.wav\" was too large to open: maximum size 5529600000, file size "
                 "5529600001\nE: Error code #8.\n"),
      std::string::npos)
      << r.out;
  // Refused on its size: no block for it was asked for.
  EXPECT_EQ(r.out.find("Could not allocate"), std::string::npos);
  EXPECT_LT(r.allocs, 30);
  EXPECT_FALSE(tw_test_exists(d.file("tw.frexo")));
}

}  // namespace
