// Helpers for end-to-end runs of the built program on generated tapes:
// writing a tape with its expected bytes, reading outputs back, and
// snapshots of a directory tree to prove that a refused run touched nothing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tapegen/tapegen.h"

// A generated tape and the bytes its data blocks carry, in order.
struct tw_e2e_tape {
  tw_tape_spec spec;
  std::vector<std::vector<uint8_t>> blocks;
  tw_tape_marks marks;

  // All block bytes, one after the other.
  std::vector<uint8_t> all_bytes() const {
    std::vector<uint8_t> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

// Deterministic filler bytes that exercise every bit pattern.
inline std::vector<uint8_t> tw_e2e_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x >> 7);
  }
  return v;
}

// Short leaders keep the tapes at a few seconds.
inline tw_cassette_opts tw_e2e_short_opts() {
  tw_cassette_opts o;
  o.first_leader = 1.0;
  o.block_leader = 0.4;
  o.trail_leader = 0.4;
  o.gap_silence = 0.3;
  return o;
}

// Fills in the expected blocks from the data segments of spec.segments.
inline void tw_e2e_collect_blocks(tw_e2e_tape* t) {
  t->blocks.clear();
  for (const tw_tape_segment& s : t->spec.segments)
    if (s.kind == tw_seg_kind::data) t->blocks.push_back(s.bytes);
}

inline std::string tw_e2e_slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline bool tw_e2e_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Everything that a write, a truncation or a replacement of any entry
// below `root` would change: kind, size, modification time, inode,
// content (files) and target (links). Symbolic links are not followed.
inline std::map<std::string, std::string> tw_e2e_snapshot(const std::string& root) {
  std::map<std::string, std::string> snap;
  namespace fs = std::filesystem;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    const std::string p = e.path().string();
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISLNK(st.st_mode)) d += fs::read_symlink(e.path()).string();
    else if (S_ISREG(st.st_mode)) d += tw_e2e_slurp(p);
    snap[p.substr(root.size())] = d;
  }
  return snap;
}

inline bool tw_e2e_ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
