// The readers and the bit layer that end-to-end tests rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/bits.h"
#include "support/csw_reader.h"
#include "support/frexo_reader.h"
#include "support/tmpdir.h"

namespace {

// Written by hand, line by line in the writer's layout: a silence, a
// leader, a data span of 65 atoms, a data span without atoms, a span of
// unknown type (time line only) and a squawk with a phase line.
const char kFrexo[] =
    "# /usr/bin/tarnwick -! t?st.wav\n"
    "# Rate: 44100\n"
    "\n"
    "\n"
    "frexo 0.5\n"
    "\n"
    "/time 0.000000\n"
    "silence 0.500000   # (seconds) [0]\n"
    "\n"
    "/time 0.500000\n"
    "/speed 1.002000\n"
    "leader 1200   # (cycles) [22050]\n"
    "\n"
    "/time 1.000000\n"
    "/speed 0.998000\n"
    "data\n"
    "--..--..--..--..--..--..--..--..--..--..--..--..--..--..--..----   # [44100] \n"
    ".   # [45276] \n"
    "end\n"
    "\n"
    "/time 1.100000\n"
    "/speed 1.000000\n"
    "data\n"
    "end\n"
    "\n"
    "/time 1.200000\n"
    "/time 1.300000\n"
    "/phase 180   # (degrees)\n"
    "/speed 1.010000\n"
    "squawk\n"
    "..--   # [57330] \n"
    "end\n"
    "\n"
    "\n";

// Changes the first match only. A pattern that is not found fails the test, as otherwise the
// unaltered text would pass for the altered one. EXPECT is used because ASSERT cannot return from
// a function that has a result.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Window bits of 31 are 15 for the largest window plus 16, which asks zlib for a gzip wrapper
// instead of its own.
std::vector<uint8_t> gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The spare 1024 bytes leave room for the wrapper and for text that does not shrink, so that one
  // deflate call can reach the end of the stream.
  std::vector<uint8_t> out(text.size() + 1024);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
void write_bytes(const std::string& path, const std::vector<uint8_t>& v) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(v.data(), 1, v.size(), f);
  std::fclose(f);
}

}  // namespace

TEST(SupportFrexoReader, ReadsEverySpanKind) {
  tw_frexo_file f;
  std::string err;
  ASSERT_TRUE(tw_frexo_parse(kFrexo, &f, &err)) << err;
  // Only the comment sign is taken off, so the blank after it stays in the string.
  EXPECT_EQ(f.command_line, " /usr/bin/tarnwick -! t?st.wav");
  EXPECT_EQ(f.rate, 44100);
  ASSERT_EQ(f.spans.size(), 6u);

  EXPECT_EQ(f.spans[0].kind, tw_frexo_kind::silence);
  EXPECT_DOUBLE_EQ(f.spans[0].seconds, 0.5);
  EXPECT_EQ(f.spans[0].pos, 0);
  // Lines count from 1, and a span's line is that of its /time, not of the silence line below it.
  EXPECT_EQ(f.spans[0].line, 7);

  EXPECT_EQ(f.spans[1].kind, tw_frexo_kind::leader);
  EXPECT_DOUBLE_EQ(f.spans[1].speed, 1.002);
  EXPECT_EQ(f.spans[1].cycles, 1200);
  EXPECT_EQ(f.spans[1].pos, 22050);

  const tw_frexo_span& d = f.spans[2];
  EXPECT_EQ(d.kind, tw_frexo_kind::data);
  // No /phase line was given, which reads as -1 and so stays distinct from a phase of 0 degrees.
  EXPECT_EQ(d.phase_deg, -1);
  // A full atom line holds 64 atoms and the second line adds one. A dash reads as '0' and a dot as
  // '1', so the last dashes and the lone dot give 00001.
  ASSERT_EQ(d.atoms.size(), 65u);
  EXPECT_EQ(d.atoms.substr(0, 8), "00110011");
  EXPECT_EQ(d.atoms.substr(60), "00001");
  EXPECT_EQ(d.line_pos, (std::vector<int64_t>{44100, 45276}));
  EXPECT_EQ(d.pos, 44100);

  EXPECT_EQ(f.spans[3].kind, tw_frexo_kind::data);
  EXPECT_TRUE(f.spans[3].atoms.empty());
  // A position comes from the comment on an atom line; with no such line there is none, and -1
  // says so.
  EXPECT_EQ(f.spans[3].pos, -1);

  // Two /time lines in a row make the first a span of its own, with nothing known but its time.
  EXPECT_EQ(f.spans[4].kind, tw_frexo_kind::other);
  EXPECT_DOUBLE_EQ(f.spans[4].time, 1.2);

  EXPECT_EQ(f.spans[5].kind, tw_frexo_kind::squawk);
  EXPECT_EQ(f.spans[5].phase_deg, 180);
  EXPECT_DOUBLE_EQ(f.spans[5].speed, 1.01);
  EXPECT_EQ(f.spans[5].atoms, "1100");

  // Squawks count along with data spans, and a data span without atoms keeps its place as an empty
  // string. Leaders, silences and unknown spans are left out.
  EXPECT_EQ(f.data_atoms(), (std::vector<std::string>{d.atoms, "", "1100"}));
}

TEST(SupportFrexoReader, RefusesLayoutFaults) {
  const std::string good = kFrexo;
  struct c {
    const char* what;
    std::string text;
    const char* line;
  };
  const c cases[] = {
      {"format header", replaced(good, "frexo 0.5", "frexo 0.4"), "line 5:"},
      {"number not in %lf form", replaced(good, "silence 0.500000", "silence 0.5"), "line 8:"},
      {"missing blank line after silence", replaced(good, "[0]\n\n", "[0]\n"), "line 9:"},
      {"unit text", replaced(good, "# (cycles)", "# (cycle)"), "line 12:"},
      {"phase on a leader",
       replaced(good, "/speed 1.002000\n", "/phase 90   # (degrees)\n/speed 1.002000\n"),
       "line 13:"},
      {"short atom line not last", replaced(good, "--..----   # [44100] ", "--..---   # [44100] "),
       "line 18:"},
      {"long atom line", replaced(good, "--..----   # [44100] ", "--..-----   # [44100] "),
       "line 17:"},
      {"line comment without the trailing blank", replaced(good, "[45276] \n", "[45276]\n"),
       "line 18:"},
      {"missing end", replaced(good, "..--   # [57330] \nend\n", "..--   # [57330] \n"),
       "line 32:"},
      {"no final empty line", good.substr(0, good.size() - 1), "line 34:"},
      {"text after the end", good + "\n", "line 35:"},
      {"unterminated last line", good + "x", "line 0:"},
      {"leading zero in a count", replaced(good, "leader 1200", "leader 01200"), "line 12:"},
  };
  for (const c& k : cases) {
    tw_frexo_file f;
    std::string err;
    EXPECT_FALSE(tw_frexo_parse(k.text, &f, &err)) << k.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The colon in the pattern keeps a shorter line number from matching a longer one.
    EXPECT_EQ(err.rfind(k.line, 0), 0u) << k.what << ": " << err;
  }
}

TEST(SupportFrexoReader, ReadsFilesPlainAndGzipped) {
  tw_test_tmpdir dir;
  const std::string text = kFrexo;
  write_bytes(dir.file("t.frexo"), std::vector<uint8_t>(text.begin(), text.end()));
  std::vector<uint8_t> z = gzip(text);
  write_bytes(dir.file("t.frexoz"), z);
  // A gzip stream ends in an 8-byte trailer, a CRC and the length. Cutting 6 bytes leaves the
  // compressed data whole, so the reader has to notice the broken trailer and not just missing
  // text.
  z.resize(z.size() - 6);
  write_bytes(dir.file("cut.frexoz"), z);

  tw_frexo_file a, b, c;
  std::string err;
  ASSERT_TRUE(tw_frexo_read_file(dir.file("t.frexo"), &a, &err)) << err;
  ASSERT_TRUE(tw_frexo_read_file(dir.file("t.frexoz"), &b, &err)) << err;
  EXPECT_EQ(b.spans.size(), a.spans.size());
  EXPECT_EQ(b.data_atoms(), a.data_atoms());
  EXPECT_FALSE(tw_frexo_read_file(dir.file("cut.frexoz"), &c, &err));
  EXPECT_FALSE(tw_frexo_read_file(dir.file("missing.frexo"), &c, &err));
}

TEST(SupportCswReader, ReadsHeaderAndRunLengths) {
  // A run below 256 is one byte. A zero byte announces a run of four bytes, low byte first: 2C 01
  // 00 00 is 300. The values 255 and 256 sit on either side of that limit.
  const std::vector<uint8_t> body = {9,    10,   18,   0x00, 0x2C, 0x01, 0x00, 0x00,
                                     0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 1};
  const std::vector<uint32_t> pulses = {9, 10, 18, 300, 255, 256, 1};
  // The signature and its 0x1A are followed by version 2.0, the rate 44 AC 00 00 (44100), the
  // pulse count 7, compression 2, flags 1 and a header extension of length 0. Numbers of four
  // bytes have their low byte first.
  std::vector<uint8_t> header = {'C', 'o',  'm',  'p',  'r',  'e', 's', 's', 'e', 'd', ' ',  'S',
                                 'q', 'u',  'a',  'r',  'e',  ' ', 'W', 'a', 'v', 'e', 0x1A, 2,
                                 0,   0x44, 0xAC, 0x00, 0x00, 7,   0,   0,   0,   2,   1,    0};
  // The text has 14 characters, so the array ends in two zero bytes and fills the 16-byte field
  // exactly.
  const char app[16] = "Tarnwick 2.0.3";
  header.insert(header.end(), app, app + 16);
  ASSERT_EQ(header.size(), 52u);

  // zlen goes in as the room available and comes back as the size used, so the buffer must be
  // trimmed afterwards.
  uLongf zlen = compressBound(body.size());
  std::vector<uint8_t> z(zlen);
  ASSERT_EQ(compress2(z.data(), &zlen, body.data(), body.size(), 9), Z_OK);
  z.resize(zlen);
  std::vector<uint8_t> file = header;
  file.insert(file.end(), z.begin(), z.end());

  tw_csw_file c;
  std::string err;
  ASSERT_TRUE(tw_csw_parse(file, &c, &err)) << err;
  EXPECT_EQ(c.major, 2);
  EXPECT_EQ(c.minor, 0);
  EXPECT_EQ(c.rate, 44100u);
  EXPECT_EQ(c.header_pulses, 7u);
  EXPECT_EQ(c.compression, 2);
  EXPECT_EQ(c.flags, 1);
  // The explicit length keeps the two padding zeros, which a plain C string would drop; the reader
  // hands back the whole field.
  EXPECT_EQ(c.app, std::string("Tarnwick 2.0.3\0\0", 16));
  EXPECT_EQ(c.body, body);
  EXPECT_EQ(c.pulses, pulses);
  // 9 + 10 + 18 + 300 + 255 + 256 + 1 = 849.
  EXPECT_EQ(c.total_samples(), 849u);

  // Faults: a long run cut short, a damaged stream, a wrong magic, a short header.
  std::vector<uint8_t> cut_body(body.begin(), body.begin() + 5);
  // The five bytes are three short runs, the zero marker and only one of its four length bytes.
  // They are compressed afresh so that the zlib stream itself is intact and the fault lies in the
  // run alone.
  zlen = compressBound(cut_body.size());
  std::vector<uint8_t> z2(zlen);
  ASSERT_EQ(compress2(z2.data(), &zlen, cut_body.data(), cut_body.size(), 9), Z_OK);
  std::vector<uint8_t> truncated_run = header;
  truncated_run.insert(truncated_run.end(), z2.begin(),
                       z2.begin() + static_cast<std::ptrdiff_t>(zlen));
  std::vector<uint8_t> bad_stream = file;
  // The stream ends in a 4-byte checksum, so this cut leaves the compressed data complete and
  // damages only the check.
  bad_stream.resize(bad_stream.size() - 3);
  std::vector<uint8_t> bad_magic = file;
  bad_magic[0] = 'c';
  std::vector<uint8_t> short_header(file.begin(), file.begin() + 40);
  for (const auto& bad : {truncated_run, bad_stream, bad_magic, short_header})
    EXPECT_FALSE(tw_csw_parse(bad, &c, &err));
}

namespace {

// Each bit becomes two equal atoms: a 0 start bit, eight data bits from the lowest up, and a 1
// stop bit, 20 atoms a byte. Bytes follow one another without idle tone, so a test that needs some
// must add it.
std::string atoms_of(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    s += "00";
    for (int k = 0; k < 8; ++k) s += (b >> k) & 1 ? "11" : "00";
    s += "11";
  }
  return s;
}

}  // namespace

TEST(SupportBits, AtomsPairIntoBitsAndFrameIntoBytes) {
  // 0x41 by hand: start, 1 0 0 0 0 0 1 0 (LSB first), stop; then 0xFE.
  const std::string atoms =
      "1111"
      "00"
      "11"
      "00"
      "00"
      "00"
      "00"
      "00"
      "11"
      "00"
      "11"
      "00"
      "00"
      "11"
      "11"
      "11"
      "11"
      "11"
      "11"
      "11"
      "11"
      "111";
  EXPECT_EQ(tw_atoms_to_bits(atoms),
            "11"
            "0"
            "10000010"
            "1"
            "0"
            "01111111"
            "1"
            "1");
  tw_decoded_bytes r = tw_atoms_to_bytes(atoms);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x41, 0xFE}));
  // The index is that of the start bit's first atom: 4 after the leader, then 20 atoms further on.
  EXPECT_EQ(r.atom_index, (std::vector<size_t>{4, 24}));
  EXPECT_EQ(r.odd_runs, 0);  // the odd leader tail at the end is no fault
  EXPECT_EQ(r.framing_errors, 0);
  EXPECT_EQ(r.incomplete, 0);
}

TEST(SupportBits, ResynchronisesAfterFaults) {
  // The idle atoms make two 1-bits. In the lost-atom case the shifted frame takes 0 0 0 0 0 1 0 1
  // as its data, the final 1 being the true stop bit. The first idle bit then serves as its stop,
  // and the second leaves the line idle before 0x42 starts.
  const std::string two = atoms_of({0x41}) + "1111" + atoms_of({0x42});
  struct c {
    const char* what;
    std::string atoms;
    std::vector<uint8_t> bytes;
    int odd, framing, incomplete;
  };
  // In the framing case the 0x00 in the result is not the first attempt, which is dropped for its
  // bad stop bit. Starting one bit later, a 0 start and eight 0-bits are followed by the first
  // idle 1, which makes a valid frame.
  const c cases[] = {
      // A 1-bit missing one atom loses the bit: the shifted frame still has a
      // stop bit and reads as 0xA0; the idle tone puts the next byte right again.
      {"lost atom", two.substr(0, 2) + two.substr(3), {0xA0, 0x42}, 1, 0, 0},
      // An extra atom inside a 0-run only rounds down.
      {"extra atom", "0" + two, {0x41, 0x42}, 1, 0, 0},
      // Separators split a byte: joined, its halves would read 0x41 again.
      {"separator", atoms_of({0x41}).insert(10, " ") + " 11" + atoms_of({0x42}), {0x42}, 0, 0, 2},
      // A stop bit of 0: hunting resumes one bit after the false start.
      {"framing",
       atoms_of({0x00}).substr(0, 18) + "00" + "1111" + atoms_of({0x5A}),
       {0x00, 0x5A},
       0,
       1,
       0},
      {"cut short", "11" + atoms_of({0x42}).substr(0, 12), {}, 0, 0, 1},
  };
  for (const c& k : cases) {
    tw_decoded_bytes r = tw_atoms_to_bytes(k.atoms);
    EXPECT_EQ(r.bytes, k.bytes) << k.what;
    EXPECT_EQ(r.odd_runs, k.odd) << k.what;
    EXPECT_EQ(r.framing_errors, k.framing) << k.what;
    EXPECT_EQ(r.incomplete, k.incomplete) << k.what;
  }
}

namespace {

// Pulses as a CSW file holds them: atoms at their (rounded) positions, a
// '0' atom one pulse of the gap, a '1' atom two, the longer half second.
void append_pulses(const std::string& atoms, double atom_len, std::vector<uint32_t>* out) {
  // Rounding the running position, not each length, keeps the error from adding up. With atoms of
  // 18.346 samples the ends fall at 18, 37 and 55, giving lengths of 18, 19 and 18.
  double t = 0.0;
  int64_t prev = 0;
  for (char a : atoms) {
    t += atom_len;
    int64_t pos = std::llround(t);
    int64_t d = pos - prev;
    prev = pos;
    if (a == '0') {
      out->push_back(static_cast<uint32_t>(d));
    } else {
      // Taking the rest for the second half keeps the sum exact: 19 splits into 9 and 10.
      out->push_back(static_cast<uint32_t>(d / 2));
      out->push_back(static_cast<uint32_t>(d - d / 2));
    }
  }
}

}  // namespace

TEST(SupportBits, PulseListsDecodeAtEveryRateAndSpeed) {
  const std::vector<uint8_t> a = {0x2A, 0x00, 0xFF, 0x81, 0x7E};
  const std::vector<uint8_t> b = {0x13, 0x37};
  for (int rate : {22050, 44100, 48000}) {
    for (double speed : {0.95, 1.0, 1.05}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, speed " << speed);
      // A faster tape has shorter atoms. The tightest case is 22050 Hz at 1.05, about 8.74 samples
      // an atom, where the halves of a '1' are only 4 or 5 samples long.
      const double atom_len = rate / (2403.8 * speed);
      std::vector<uint32_t> p;
      p.push_back(static_cast<uint32_t>(rate / 2));  // silence first
      // A leader with one extra '0' atom, as a polarity fix inserts it.
      append_pulses("0" + std::string(101, '1') + atoms_of(a) + std::string(40, '1'), atom_len, &p);
      p.push_back(static_cast<uint32_t>(rate));  // silence between blocks
      append_pulses(std::string(60, '1') + atoms_of(b) + "11", atom_len, &p);
      tw_decoded_bytes r = tw_csw_pulses_to_bytes(p, static_cast<uint32_t>(rate));
      std::vector<uint8_t> want = a;
      want.insert(want.end(), b.begin(), b.end());
      EXPECT_EQ(r.bytes, want);
      // The two long silence pulses must part the blocks without being counted as bad.
      EXPECT_EQ(r.bad_pulses, 0);
      EXPECT_EQ(r.framing_errors, 0);
    }
  }
  // Pulses too short for any tone, and a lone short pulse, are counted.
  int bad = 0;
  // 18 is a '0'. The 2 is too short, and the 9 after it has no partner because an 18 follows;
  // together they give a single '?' but count as two. The last two 9s pair into a '1'.
  EXPECT_EQ(tw_csw_pulses_to_atoms({18, 2, 9, 18, 9, 9}, 44100, &bad), "0?01");
  EXPECT_EQ(bad, 2);
}

TEST(SupportBits, FrexoDataSpanIsFinishedByTheLeaderAfterIt) {
  // 0x7F: start, seven 1-bits, a 0-bit; its stop bit lies in the next span.
  const std::string head =
      "#\n# Rate: 44100\n\n\nfrexo 0.5\n\n"
      "/time 0.000000\n/speed 1.000000\ndata\n"
      "--..............--   # [0] \nend\n\n"
      "/time 0.010000\n";
  struct c {
    const char* what;
    std::string next;
    size_t bytes;
    int incomplete;
  };
  // The span holds 18 atoms, nine bits, so one bit is lacking. A leader is all 1-bits and can
  // supply the stop; a silence supplies nothing, and the byte is counted as incomplete.
  const c cases[] = {
      {"leader", "/speed 1.000000\nleader 800   # (cycles) [441]\n\n\n", 1, 0},
      {"silence", "silence 1.000000   # (seconds) [441]\n\n\n", 0, 1},
  };
  for (const c& k : cases) {
    tw_frexo_file f;
    std::string err;
    ASSERT_TRUE(tw_frexo_parse(head + k.next, &f, &err)) << k.what << ": " << err;
    // Only data spans get an entry, so the span that follows adds none, even when it completes the
    // byte.
    std::vector<tw_decoded_bytes> r = tw_frexo_bytes(f);
    ASSERT_EQ(r.size(), 1u) << k.what;
    EXPECT_EQ(r[0].bytes.size(), k.bytes) << k.what;
    if (k.bytes == 1) {
      EXPECT_EQ(r[0].bytes[0], 0x7F);
    }
    EXPECT_EQ(r[0].incomplete, k.incomplete) << k.what;
  }
}

TEST(SupportTmpdir, IsFreshAndRemovedWithEverythingInIt) {
  // Kept outside the block because the directory goes when dir is destroyed at its end, and the
  // path is needed after that.
  std::string path;
  {
    tw_test_tmpdir dir;
    path = dir.path();
    ASSERT_EQ(path.rfind("/tmp/", 0), 0u);
    // A file inside a subdirectory means that removal has to go down the tree; removing a
    // directory that is not empty would fail.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    write_bytes(dir.file("sub/f"), {1, 2, 3});
    // Made while the first still exists, so the two names have to differ.
    tw_test_tmpdir other;
    EXPECT_NE(other.path(), path);
  }
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}
