// Helpers for end-to-end runs of the built program on generated tapes:
// writing a tape with its expected bytes and reading outputs back
// (support/tree.h has the file and tree helpers).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/tree.h"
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

// A cassette block (tw_tapegen_cassette_blocks) with another block
// number, its header CRC made to fit.
inline std::vector<uint8_t> tw_e2e_renumbered(std::vector<uint8_t> b, uint16_t number) {
  size_t at = 1;
  while (at < b.size() && b[at] != 0) ++at;
  at += 1 + 8;  // the name's terminator, load and exec
  if (at + 11 > b.size()) return b;
  b[at] = static_cast<uint8_t>(number);
  b[at + 1] = static_cast<uint8_t>(number >> 8);
  const size_t crc_at = at + 9;
  const uint16_t crc = tw_tapegen_crc16(b.data() + 1, crc_at - 1);
  b[crc_at] = static_cast<uint8_t>(crc >> 8);
  b[crc_at + 1] = static_cast<uint8_t>(crc);
  return b;
}

inline bool tw_e2e_ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
