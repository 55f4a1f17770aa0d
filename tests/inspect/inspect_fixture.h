// A scratch inspection directory with prepared slots, and WAV read-back.
#pragma once
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inspect/inspect.h"

struct tw_wav_t {
  bool ok = false;
  SF_INFO info{};
  std::vector<int16_t> v;
};

inline tw_wav_t tw_read_wav(const std::string& path) {
  tw_wav_t w;
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &w.info);
  if (sf == nullptr) return w;
  w.v.resize(static_cast<size_t>(w.info.frames));
  sf_count_t got = sf_read_short(sf, w.v.data(), w.info.frames);
  sf_close(sf);
  w.ok = got == w.info.frames;
  return w;
}

// What a 16-bit value reads back as from an unsigned 8-bit file: the top
// byte survives.
inline int16_t tw_q8(int v) { return static_cast<int16_t>((v >> 8) * 256); }
inline std::vector<int16_t> tw_q8(const std::vector<int>& v) {
  std::vector<int16_t> out;
  for (int x : v) out.push_back(tw_q8(x));
  return out;
}

inline std::string tw_slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class InspectDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw_inspect_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    prepare(44100, false);
  }
  void TearDown() override {
    tw_inspect_close_all(&blk_);
    std::filesystem::remove_all(dir_);
  }

  // What the decoding run does once the rate is known.
  void prepare(int rate, bool allow_overwrite) {
    std::memset(&blk_, 0, sizeof blk_);
    blk_.inspect_enabled = 1;
    for (int i = 0; i < TW_INSPECT_NUM_SLOTS; ++i) {
      tw_inspect_t& s = blk_.inspect_files[i];
      s.dir = dir_.c_str();
      s.filename = tw_inspect_table[i].filename;
      s.rate = rate;
      s.allow_overwrite = allow_overwrite;
    }
  }

  std::string path_of(int slot) const { return dir_ + "/" + tw_inspect_table[slot].filename; }
  tw_inspect_t* slot(int i) { return &blk_.inspect_files[i]; }

  // Closes everything and reads one file back.
  tw_wav_t close_and_read(int slot) {
    tw_inspect_close_all(&blk_);
    return tw_read_wav(path_of(slot));
  }

  std::string dir_;
  tw_inspect_block_t blk_{};
};
