// Hand-built tapes for the block layer: cassette files laid out as the
// span list tarnwick would end with (leader, data span per block, silence
// between files), written through the program's own FREXO and CSW writers.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/codes.h"
#include "common/console.h"
#include "compress/inflate.h"
#include "output/csw.h"
#include "output/frexo.h"
#include "records/spans.h"
#include "support/tmpdir.h"
#include "tape/blocks.h"
#include "tape/files.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tape/uef_writer.h"
#include "tapegen/tapegen.h"

struct test_tape {
  int rate = 44100;
  double speed = 1.0;   // atoms are spaced for this tape speed
  double drift = 0.0;   // change of the speed per second of tape
  double jitter = 0.0;  // atoms move by up to this fraction of an atom
  uint32_t jitter_seed = 12345;
  std::vector<tw_span_t> spans;
  std::deque<std::vector<tw_atom_t>> storage;
  int64_t frames = 0;
  double pos = 0.0;                   // running sample position
  std::vector<int64_t> block_starts;  // sample of each block's first atom

  tw_span_t& span(uint8_t type, int64_t start, int64_t len, std::vector<tw_atom_t> atoms) {
    storage.push_back(std::move(atoms));
    tw_span_t s = tw_span_new(start, len, type);
    s.speed = static_cast<float>(speed);
    s.atoms = storage.back().empty() ? nullptr : storage.back().data();
    s.num_cycs = static_cast<int32_t>(storage.back().size());
    spans.push_back(s);
    frames = start + len;
    return spans.back();
  }

  std::vector<tw_atom_t> atoms_of(const std::string& values) {
    std::vector<tw_atom_t> atoms;
    for (char v : values) {
      tw_atom_t a{};
      double step = rate / ((speed + drift * pos / rate) * TW_TAPEGEN_F1);
      jitter_seed = jitter_seed * 1664525u + 1013904223u;
      double wobble = jitter * step * ((jitter_seed >> 8) / 8388608.0 - 1.0);
      a.smpnum = std::llround(pos + wobble);
      a.value = v;
      atoms.push_back(a);
      pos += step;
    }
    return atoms;
  }

  void leader(int cycles) {
    auto start = std::llround(pos);
    auto atoms = atoms_of(std::string(static_cast<size_t>(cycles), '1'));
    span(TW_SPAN_LEADER, start, std::llround(pos) - start, std::move(atoms));
  }
  void data(const std::string& values) {
    auto start = std::llround(pos);
    block_starts.push_back(start);
    auto atoms = atoms_of(values);
    span(TW_SPAN_DATA, start, std::llround(pos) - start, std::move(atoms));
  }
  void silence(double seconds) {
    auto start = std::llround(pos);
    auto len = std::llround(seconds * rate);
    std::vector<tw_atom_t> atoms(2);
    atoms[0] = tw_atom_t{};
    atoms[0].smpnum = start + 1;
    atoms[0].value = '0';
    atoms[1] = tw_atom_t{};
    atoms[1].smpnum = start + len / 2;
    atoms[1].value = '0';
    span(TW_SPAN_SILENT, start, len, std::move(atoms));
    pos = static_cast<double>(start + len);
  }

  // Files as cassette blocks: a long leader first, short leaders between
  // blocks, a trailing leader and a second of silence between files.
  void files(const std::vector<tw_tape_file>& list, int first_leader = 600,
             int block_leader = 240) {
    for (size_t f = 0; f < list.size(); ++f) {
      if (f > 0) silence(1.0);
      leader(first_leader);
      auto blocks = tw_tapegen_cassette_blocks(list[f]);
      for (size_t b = 0; b < blocks.size(); ++b) {
        if (b > 0) leader(block_leader);
        data(tw_tapegen_atoms_of(blocks[b]));
      }
      leader(block_leader);
    }
  }

  // The writers print their progress lines; the tests keep them quiet.
  int write_frexo(const std::string& path, bool compress) {
    char arg0[] = "tarnwick";
    char* argv[] = {arg0};
    tw_console_capture_begin();
    int rc = tw_write_frexo(spans.data(), static_cast<int>(spans.size()), rate, true, path.c_str(),
                            compress, 1, argv);
    tw_console_capture_end();
    return rc;
  }
  int write_csw(const std::string& path) {
    tw_console_capture_begin();
    int rc = tw_write_csw(path.c_str(), spans.data(), static_cast<int>(spans.size()), rate,
                          frames + 20, true);
    tw_console_capture_end();
    return rc;
  }
};

// A few files with known content: one of three blocks (the last short),
// one of a single block, one empty.
inline std::vector<tw_tape_file> test_files() {
  std::vector<uint8_t> prog(600), small(40);
  for (size_t i = 0; i < prog.size(); ++i) prog[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(0x2A + i % 3);
  return {tw_tape_file{"PROG", 0x1900, 0x8023, prog, 0},
          tw_tape_file{"DATA*", 0x3000, 0x3000, small, 0},
          tw_tape_file{"E", 0xFFFF0E00, 0xFFFF0E00, {}, 0}};
}

struct decoded_file {
  tw_tape_image_t tape;
  tw_tape_stream_t stream;
  tw_tape_blocks_t d;
};

inline void decode_image(decoded_file* r) {
  tw_tape_frame_image(r->tape, &r->stream);
  tw_tape_parse_blocks(&r->stream, &r->d);
}

// Reads a file with the product's reader and decodes it.
inline decoded_file decode_path(const std::string& path) {
  decoded_file r;
  std::string err;
  EXPECT_EQ(tw_tape_read_image(path.c_str(), &r.tape, &err), TW_OK) << err;
  decode_image(&r);
  return r;
}

inline decoded_file decode_frexo(test_tape& t, const tw_test_tmpdir& dir) {
  std::string path = dir.file("t.frexo");
  EXPECT_EQ(t.write_frexo(path, false), 0);
  return decode_path(path);
}

// Every block of `files`, in order, is found good with its fields and
// bytes; `starts` (if given) are the samples where the blocks begin, to
// within `tolerance`.
inline void expect_blocks(const tw_tape_blocks_t& d, const std::vector<tw_tape_file>& files,
                          const std::vector<int64_t>& starts, double tolerance = 1.0) {
  size_t k = 0;
  for (const tw_tape_file& f : files) {
    auto blocks = tw_tapegen_cassette_blocks(f);
    for (size_t n = 0; n < blocks.size(); ++n, ++k) {
      ASSERT_LT(k, d.blocks.size());
      const tw_tape_block_t& b = d.blocks[k];
      SCOPED_TRACE(f.name + " block " + std::to_string(n));
      EXPECT_EQ(b.name, f.name);
      EXPECT_EQ(b.number, n);
      EXPECT_EQ(b.load, f.load_addr);
      EXPECT_EQ(b.exec, f.exec_addr);
      size_t len = f.data.size() - std::min(f.data.size(), n * 256);
      if (len > 256) len = 256;
      EXPECT_EQ(b.length, len);
      EXPECT_EQ(b.last(), n + 1 == blocks.size());
      EXPECT_TRUE(b.good());
      EXPECT_EQ(b.data_crc, len ? tw_tape_crc::ok : tw_tape_crc::none);
      auto from = f.data.begin() + static_cast<long>(n * 256);
      EXPECT_EQ(b.data, std::vector<uint8_t>(from, from + static_cast<long>(len)));
      if (!starts.empty()) {
        ASSERT_LT(k, starts.size());
        EXPECT_NEAR(b.start, static_cast<double>(starts[k]), tolerance);
      }
    }
  }
  EXPECT_EQ(k, d.blocks.size());
}

struct uef_chunk {
  uint16_t id;
  std::vector<uint8_t> body;
  unsigned count() const { return body.size() == 2 ? body[0] | body[1] << 8 : 0; }
};

// Reads a gzip-compressed UEF image, checking header and chunk framing.
inline std::vector<uef_chunk> read_uef(const std::string& path) {
  std::vector<uint8_t> packed, raw;
  std::string err;
  EXPECT_EQ(tw_tape_load_file(path.c_str(), &packed, &err), TW_OK) << err;
  EXPECT_TRUE(packed.size() > 2 && packed[0] == 0x1f && packed[1] == 0x8b);
  EXPECT_EQ(tw_tape_inflate(packed.data(), packed.size(), true, 1 << 26, &raw, &err), TW_OK) << err;
  std::vector<uef_chunk> chunks;
  if (raw.size() < 12 || std::memcmp(raw.data(), "UEF File!\0", 10) != 0) {
    ADD_FAILURE() << "no UEF header";
    return chunks;
  }
  EXPECT_EQ(raw[10], 10);  // minor version
  EXPECT_EQ(raw[11], 0);   // major version
  size_t at = 12;
  while (at < raw.size()) {
    if (raw.size() - at < 6) {
      ADD_FAILURE() << "chunk header cut at " << at;
      break;
    }
    uef_chunk c;
    c.id = static_cast<uint16_t>(raw[at] | raw[at + 1] << 8);
    size_t len =
        raw[at + 2] | raw[at + 3] << 8 | raw[at + 4] << 16 | static_cast<size_t>(raw[at + 5]) << 24;
    at += 6;
    if (raw.size() - at < len) {
      ADD_FAILURE() << "chunk body cut at " << at;
      break;
    }
    c.body.assign(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + len));
    at += len;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// The chunks in words: "C600" carrier, "G2400" gap, "D<n>" data bytes,
// "F8E1:<n>" bytes of another framing, "B300" a baud rate, "S<n>" security
// cycles.
inline std::string outline(const std::vector<uef_chunk>& chunks) {
  std::string s;
  for (const uef_chunk& c : chunks) {
    if (!s.empty()) s += ' ';
    if (c.id == TW_UEF_CARRIER)
      s += "C" + std::to_string(c.count());
    else if (c.id == TW_UEF_GAP)
      s += "G" + std::to_string(c.count());
    else if (c.id == TW_UEF_DATA)
      s += "D" + std::to_string(c.body.size());
    else if (c.id == TW_UEF_DEFINED_DATA && c.body.size() >= 3)
      s += "F" + std::to_string(c.body[0]) + static_cast<char>(c.body[1]) +
           std::to_string(c.body[2]) + ":" + std::to_string(c.body.size() - 3);
    else if (c.id == TW_UEF_BAUD)
      s += "B" + std::to_string(c.count());
    else if (c.id == TW_UEF_SECURITY && c.body.size() >= 3)
      s += "S" + std::to_string(c.body[0] | c.body[1] << 8 | c.body[2] << 16);
    else
      s += "#" + std::to_string(c.id);
  }
  return s;
}

inline std::vector<std::vector<uint8_t>> data_chunks(const std::vector<uef_chunk>& chunks) {
  std::vector<std::vector<uint8_t>> out;
  for (const uef_chunk& c : chunks)
    if (c.id == TW_UEF_DATA) out.push_back(c.body);
  return out;
}

inline std::vector<std::vector<uint8_t>> all_blocks(const std::vector<tw_tape_file>& files) {
  std::vector<std::vector<uint8_t>> out;
  for (const tw_tape_file& f : files)
    for (auto& b : tw_tapegen_cassette_blocks(f)) out.push_back(b);
  return out;
}
