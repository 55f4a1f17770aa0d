// Small hand-made span lists and read-back helpers for the writer tests.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "records/spans.h"

// Owns the atoms of the spans it builds; the writers never free them.
struct span_list {
  std::vector<tw_span_t> spans;
  std::deque<std::vector<tw_atom_t>> storage;

  tw_span_t& add(int64_t start, int64_t len, uint8_t type, std::vector<int64_t> positions,
                 const std::string& values, float speed = 1.0f, int8_t phase = -1) {
    std::vector<tw_atom_t> atoms(positions.size());
    for (size_t k = 0; k < positions.size(); ++k) {
      atoms[k] = tw_atom_t{};
      atoms[k].smpnum = positions[k];
      atoms[k].lock = 1.0f;
      atoms[k].value = k < values.size() ? values[k] : '0';
    }
    storage.push_back(std::move(atoms));
    tw_span_t s{};
    s.start = start;
    s.len = len;
    s.type = type;
    s.speed = speed;
    s.phase_ix = phase;
    s.atoms = storage.back().empty() ? nullptr : storage.back().data();
    s.num_cycs = static_cast<int32_t>(storage.back().size());
    spans.push_back(s);
    return spans.back();
  }
  // Evenly spaced atoms from `first`, one per `step` samples.
  tw_span_t& add_even(int64_t start, int64_t len, uint8_t type, int64_t first, int64_t step,
                      const std::string& values, float speed = 1.0f, int8_t phase = -1) {
    std::vector<int64_t> pos;
    for (size_t k = 0; k < values.size(); ++k)
      pos.push_back(first + static_cast<int64_t>(k) * step);
    return add(start, len, type, pos, values, speed, phase);
  }
  // Puts a newly built span in place of span i.
  void replace(int i, int64_t start, int64_t len, uint8_t type, std::vector<int64_t> positions,
               const std::string& values) {
    tw_span_t s = add(start, len, type, std::move(positions), values);
    spans.pop_back();
    spans[static_cast<size_t>(i)] = s;
  }
  tw_span_t* data() { return spans.data(); }
  int count() const { return static_cast<int>(spans.size()); }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Inflates a zlib (gzip = false) or gzip stream; empty and ok = false on
// any error.
inline std::string inflate_all(const std::string& in, bool gzip, bool* ok) {
  z_stream s{};
  *ok = inflateInit2(&s, gzip ? 31 : 15) == Z_OK;
  std::string out;
  if (!*ok) return out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  *ok = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return out;
}

// A fresh empty directory per test, removed afterwards.
struct scratch_dir {
  std::filesystem::path path;
  scratch_dir() {
    char tmpl[] = "/tmp/tw_output_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const char* name) const { return (path / name).string(); }
};
