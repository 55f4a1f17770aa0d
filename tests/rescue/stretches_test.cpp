// Stretches of data that form no block, between the blocks of generated
// tapes, through the real program: each comes back in the UEF in its own
// framing and baud rate, with every byte, in tape order, at its time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/run_binary.h"
#include "support/tape_fixtures.h"
#include "support/tmpdir.h"

namespace {

using block_list = std::vector<std::vector<uint8_t>>;

// The pattern depends on the arguments alone, so separate calls with the same ones give the same
// bytes. With mul 7 and mask 0xFF it runs 3, 10, 17 and so on; an odd mul goes through all 256
// values before it repeats, so a lost or shifted byte shows. A mask of 0x7F keeps the values
// within the seven data bits of a 7E2 frame.
std::vector<uint8_t> filler(size_t n, unsigned mul, unsigned mask) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * mul + 3) & mask);
  return v;
}

// `slow` asks for 300 baud, as the B300 in the outline of the 300 baud case shows; without it the
// stretch runs at 1200.
tw_tape_framing framing(int data, char parity, int stop, bool slow = false) {
  tw_tape_framing f;
  f.data_bits = data, f.parity = parity, f.stop_bits = stop, f.slow = slow;
  return f;
}

// Seconds from the start of the image to the start of every chunk.
std::vector<double> chunk_times(const std::vector<uef_chunk>& chunks) {
  std::vector<double> t;
  double now = 0, baud = 1200;
  for (const uef_chunk& c : chunks) {
    // The time is noted before the chunk's own length is added, so entry k is where chunk k starts
    // and the result runs parallel to the input.
    t.push_back(now);
    // Both counts are in units of 1/2400 s: a count of 1200 adds 0.5 s.
    if (c.id == TW_UEF_CARRIER || c.id == TW_UEF_GAP) now += c.count() / 2400.0;
    // A baud chunk takes no time itself; it sets the rate for the data chunks that follow, up to
    // the next baud chunk.
    if (c.id == TW_UEF_BAUD) baud = c.count();
    // A plain byte is ten bits on tape, so 64 bytes at 1200 baud take 0.533 s. A defined-format
    // chunk is counted by its own frame, one start bit, the data bits, a parity bit unless 'N' and
    // the stop bits, leaving out the three format bytes at its front: 64 bytes of 8E1 take 64 * 11
    // / 1200 = 0.587 s.
    if (c.id == TW_UEF_DATA) now += static_cast<double>(c.body.size()) * 10 / baud;
    if (c.id == TW_UEF_DEFINED_DATA && c.body.size() >= 3)
      now += static_cast<double>(c.body.size() - 3) *
             (1 + c.body[0] + (c.body[1] != 'N') + c.body[2]) / baud;
  }
  return t;
}

// In an outline D64 is a plain data chunk of 64 bytes, F8E1:64 a defined-format chunk with 64
// bytes after its format, and B300 a change of baud rate. For an F chunk `body` does include the
// three format bytes that the count leaves out.
struct stretch_case {
  const char* what;
  std::vector<tw_tape_segment> stretch;  // put between the two files
  std::string outline;                   // its chunks in the UEF
  std::vector<uint8_t> body;             // the body of its data chunk
};

// Each case renders LOADER, half a second of leader, the stretch and GAME to one WAV, runs the
// rescue on it, and holds the UEF against the generator's own blocks and byte positions.
TEST(RescueStretches, EveryStretchComesBackInItsFramingInTapeOrder) {
  // 300 bytes make two blocks, with 256 and 44 bytes of data, while GAME's 100 bytes fit in one;
  // the checks below rely on second[0] being the whole game.
  const tw_tape_file loader{"LOADER", 0x0E00, 0x0E23, filler(300, 7, 0xFF), 0};
  const tw_tape_file game{"GAME", 0x1900, 0x8023, filler(100, 11, 0xFF), 0};
  const std::vector<uint8_t> code = filler(64, 13, 0xFF), ascii = filler(30, 5, 0x7F);
  // The expected body of a defined-format chunk: data bits as a number, parity as its letter, stop
  // bits as a number, then the bytes. 8E1 therefore begins 8, 'E', 1.
  auto with_format = [](int data, char parity, int stop, const std::vector<uint8_t>& v) {
    std::vector<uint8_t> b{static_cast<uint8_t>(data), static_cast<uint8_t>(parity),
                           static_cast<uint8_t>(stop)};
    b.insert(b.end(), v.begin(), v.end());
    return b;
  };
  // Only 8N1 may come back as a plain data chunk; a second stop bit alone already calls for a
  // defined-format one. The 300 baud row must also set 1200 again after its bytes, or the game's
  // block would be timed and played at the slow rate.
  const stretch_case cases[] = {
      {"a loader's bytes, 8N1", {tw_seg_data(code)}, "D64", code},
      {"8E1", {tw_seg_framed(code, framing(8, 'E', 1))}, "F8E1:64", with_format(8, 'E', 1, code)},
      {"8O1", {tw_seg_framed(code, framing(8, 'O', 1))}, "F8O1:64", with_format(8, 'O', 1, code)},
      {"7E2", {tw_seg_framed(ascii, framing(7, 'E', 2))}, "F7E2:30", with_format(7, 'E', 2, ascii)},
      {"8N2", {tw_seg_framed(code, framing(8, 'N', 2))}, "F8N2:64", with_format(8, 'N', 2, code)},
      {"300 baud",
       {tw_seg_framed({0x55, 0xAA, 0x01, 0xFE, 0x00}, framing(8, 'N', 1, true))},
       "B300 D5 B1200",
       {0x55, 0xAA, 0x01, 0xFE, 0x00}},
      {"a dummy byte in a carrier", tw_tapegen_dummy_carrier(0.5, 0xAA, 0.5), "D1", {0xAA}},
      {"a sync byte and zeros",
       {tw_seg_data(tw_tapegen_zero_stretch())},
       "D21",
       tw_tapegen_zero_stretch()},
  };
  const block_list first = tw_tapegen_cassette_blocks(loader),
                   second = tw_tapegen_cassette_blocks(game);
  for (const stretch_case& c : cases) {
    SCOPED_TRACE(c.what);
    tw_test_tmpdir dir;
    tw_tape_spec spec;
    spec.noise = 0.02;
    spec.seed = 9;
    tw_cassette_opts o = tw_e2e_short_opts();
    spec.segments = tw_tapegen_cassette({loader}, o);
    spec.segments.push_back(tw_seg_leader(0.5));
    spec.segments.insert(spec.segments.end(), c.stretch.begin(), c.stretch.end());
    const auto rest = tw_tapegen_cassette({game}, o);
    spec.segments.insert(spec.segments.end(), rest.begin(), rest.end());
    // The stretch's first byte on the tape.
    size_t before = 0;
    // byte_start is indexed by byte over the whole tape, so the sizes of the loader's blocks add
    // up to the index of the stretch's first byte. Here that is 285 + 73 = 358: each block has 27
    // header bytes for a six-letter name, its data and a two-byte CRC.
    for (const auto& b : first) before += b.size();
    tw_tape_marks marks;
    std::vector<float> x = tw_tapegen_render(spec, &marks);
    ASSERT_EQ(tw_tapegen_encode_file(x, 1, spec.rate, tw_tape_format::wav16, dir.file("t.wav")), 0);
    const double truth_s = static_cast<double>(marks.byte_start[before]) / spec.rate;

    tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH, {"t.wav"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("protected data, "), std::string::npos) << r.out;
    std::vector<uef_chunk> all = read_uef(dir.file("t.uef"));
    // The times come from the full list, because the carriers and gaps dropped below still take up
    // tape time. `when` is filled together with `data`, so one index serves both.
    const std::vector<double> at = chunk_times(all);
    std::vector<uef_chunk> data;
    std::vector<double> when;
    for (size_t k = 0; k < all.size(); ++k)
      if (all[k].id != TW_UEF_CARRIER && all[k].id != TW_UEF_GAP && all[k].id != TW_UEF_ORIGIN) {
        data.push_back(all[k]);
        when.push_back(at[k]);
      }
    // The loader's blocks, the stretch, the game's block, nothing else.
    std::string want;
    // For the 8E1 row this builds "D285 D73 F8E1:64 D127".
    for (const auto& b : first) want += "D" + std::to_string(b.size()) + " ";
    want += c.outline + " D" + std::to_string(second[0].size());
    // Fatal on a mismatch, since the checks after it index `data` by positions that only this
    // outline guarantees.
    ASSERT_EQ(outline(data), want) << r.out;
    for (size_t k = 0; k < first.size(); ++k) EXPECT_TRUE(data[k].body == first[k]) << k;
    EXPECT_TRUE(data.back().body == second[0]);
    // A stretch at another rate has its baud chunk in front, so its data lies one further on:
    // after two loader blocks that is index 3 for the 300 baud row and 2 for the others.
    const size_t s = first.size() + (data[first.size()].id == TW_UEF_BAUD ? 1 : 0);
    EXPECT_EQ(data[s].body, c.body);
    // The tolerance is relative: for a stretch 5 s into the tape, 3% allows 0.15 s either way.
    EXPECT_NEAR(when[s], truth_s, 0.03 * truth_s) << r.out;
  }
}

// A tape of a loader, an 8E1 stretch and a game; `zero_from`: the samples
// from that many seconds into the stretch are silenced for 0.2 s.
std::vector<uint8_t> write_protected(const std::string& path, const std::vector<uint8_t>& code,
                                     double zero_from = -1) {
  tw_tape_spec spec;
  spec.noise = 0.02;
  tw_cassette_opts o = tw_e2e_short_opts();
  const tw_tape_file loader{"LOADER", 0x0E00, 0x0E23, filler(300, 7, 0xFF), 0};
  spec.segments = tw_tapegen_cassette({loader}, o);
  spec.segments.push_back(tw_seg_leader(0.5));
  spec.segments.push_back(tw_seg_framed(code, framing(8, 'E', 1)));
  const auto rest =
      tw_tapegen_cassette({tw_tape_file{"GAME", 0x1900, 0x8023, filler(100, 11, 0xFF), 0}}, o);
  spec.segments.insert(spec.segments.end(), rest.begin(), rest.end());
  tw_tape_marks marks;
  std::vector<float> x = tw_tapegen_render(spec, &marks);
  size_t before = 0;
  for (const auto& b : tw_tapegen_cassette_blocks(loader)) before += b.size();
  // The default of -1 leaves the tape whole. 200 bytes of 8E1 are 2200 bits or 1.83 s, so a start
  // at 0.5 s silences roughly bytes 54 to 76, with readable bytes on both sides of the hole.
  if (zero_from >= 0) {
    const auto from =
        static_cast<size_t>(marks.byte_start[before]) + static_cast<size_t>(zero_from * spec.rate);
    for (size_t i = from; i < x.size() && i < from + static_cast<size_t>(0.2 * spec.rate); ++i)
      x[i] = 0;
  }
  // EXPECT and not ASSERT: a fatal gtest assertion needs a function that returns void, and this
  // one returns the chunk body the rescue should write.
  EXPECT_EQ(tw_tapegen_encode_file(x, 1, spec.rate, tw_tape_format::wav16, path), 0);
  std::vector<uint8_t> body{8, 'E', 1};
  body.insert(body.end(), code.begin(), code.end());
  return body;
}

// Gives the body of the first defined-format chunk. An empty result stands for "none written",
// which cannot be confused with a stretch, as a real body has at least its three format bytes.
std::vector<uint8_t> defined_data(const std::string& uef) {
  for (const uef_chunk& c : read_uef(uef))
    if (c.id == TW_UEF_DEFINED_DATA) return c.body;
  return {};
}

// A worn take whose stretch a dropout broke, merged with an earlier
// capture of the tape: the stretch from the capture. Two copies read
// differently: said, and not written.
TEST(RescueStretches, TakesGiveTheUnionOfTheirStretchesAndNeverAGuess) {
  tw_test_tmpdir dir;
  const std::vector<uint8_t> code = filler(200, 13, 0xFF);
  const std::vector<uint8_t> body = write_protected(dir.file("clean.wav"), code);
  write_protected(dir.file("worn.wav"), code, 0.5);
  // This run leaves capture.csw and capture.uef, which the loop below uses in turn as the second
  // input.
  ASSERT_EQ(
      tw_run_program(TW_RESCUE_BINARY_PATH, {"clean.wav", "-o", "capture"}, dir.path()).status, 0);

  // On its own the worn take must name the break and exit with 1, and its UEF must have no
  // defined-format chunk at all rather than a shortened one.
  tw_run_result worn = tw_run_program(TW_RESCUE_BINARY_PATH, {"worn.wav", "-o", "w"}, dir.path());
  EXPECT_EQ(worn.status, 1) << worn.out;
  EXPECT_NE(worn.out.find("protected data, 8E1, "), std::string::npos) << worn.out;
  EXPECT_NE(worn.out.find("not written (broken by silence)"), std::string::npos) << worn.out;
  EXPECT_TRUE(defined_data(dir.file("w.uef")).empty());

  // Both rounds write under the name m in one directory, hence --force. The worn take stands first
  // on the command line, so the full stretch has to come from the second input.
  for (const char* capture : {"capture.csw", "capture.uef"}) {
    SCOPED_TRACE(capture);
    tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH,
                                     {"worn.wav", capture, "-o", "m", "--force"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(defined_data(dir.file("m.uef")), body) << r.out;
  }

  // Byte 100 goes from 0x17 to 0x16 and is framed with a parity bit of its own, so each tape
  // agrees with itself and nothing in either says which copy is right.
  std::vector<uint8_t> other = code;
  other[100] ^= 0x01;
  write_protected(dir.file("other.wav"), other);
  ASSERT_EQ(tw_run_program(TW_RESCUE_BINARY_PATH, {"other.wav", "-o", "o"}, dir.path()).status, 0);
  tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH,
                                   {"capture.uef", "o.uef", "-o", "both", "--json"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\"doubt\": \"read differently in recordings 1 and 2\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"written\": false"), std::string::npos) << r.out;
  EXPECT_TRUE(defined_data(dir.file("both.uef")).empty());
}

// A real renderer: an image holding stretches played out by MAME's
// castool. It plays a defined-format chunk as 8N1 bytes, its own three
// format bytes first, and honours the baud rate: the rescue gives back
// what it played.
TEST(RescueStretches, ACastoolRenderingGivesBackWhatItPlayed) {
  // Without an executable castool at this path the test is skipped, not failed.
  if (access("/usr/bin/castool", X_OK) != 0) GTEST_SKIP() << "castool is not installed";
  tw_test_tmpdir dir;
  const block_list blk =
      tw_tapegen_cassette_blocks(tw_tape_file{"LOADER", 0x0E00, 0x0E23, filler(300, 7, 0xFF), 0});
  const std::vector<uint8_t> slow{0x55, 0xAA, 0x01, 0xFE}, zeros = tw_tapegen_zero_stretch();
  std::vector<uint8_t> e81{8, 'E', 1};
  for (uint8_t v : filler(40, 13, 0xFF)) e81.push_back(v);
  // The image is built by hand: the magic text with its NUL, then the version, minor 10 and major
  // 0.
  std::vector<uint8_t> uef{'U', 'E', 'F', ' ', 'F', 'i', 'l', 'e', '!', 0, 10, 0};
  // A chunk is a 16-bit id and a 32-bit length, both low byte first, then the body; the length
  // counts the body alone.
  auto chunk = [&](uint16_t id, const std::vector<uint8_t>& body) {
    const size_t n = body.size();
    uef.insert(uef.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                           static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
    uef.insert(uef.end(), body.begin(), body.end());
  };
  auto count = [&](uint16_t id, unsigned n) {
    chunk(id, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  };
  count(TW_UEF_CARRIER, 2400);
  chunk(TW_UEF_DATA, blk[0]);
  count(TW_UEF_CARRIER, 1200);
  // The rate holds until the next baud chunk, so 1200 has to be set again after the slow bytes or
  // the later chunks would be played at 300.
  count(TW_UEF_BAUD, 300);
  chunk(TW_UEF_DATA, slow);
  count(TW_UEF_BAUD, 1200);
  count(TW_UEF_CARRIER, 1200);
  chunk(TW_UEF_DATA, zeros);
  count(TW_UEF_CARRIER, 1200);
  chunk(TW_UEF_DEFINED_DATA, e81);
  count(TW_UEF_CARRIER, 1200);
  chunk(TW_UEF_DATA, blk[1]);
  count(TW_UEF_CARRIER, 1200);
  {
    // The inner scope closes the stream, so the whole image is written out before castool opens
    // it.
    std::ofstream f(dir.file("p.uef"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(uef.data()), static_cast<std::streamsize>(uef.size()));
  }
  ASSERT_EQ(
      tw_run_program("/usr/bin/castool", {"convert", "bbc", "p.uef", "p.wav"}, dir.path()).status,
      0);
  tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH, {"p.wav", "-o", "r"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<uef_chunk> data;
  for (const uef_chunk& c : read_uef(dir.file("r.uef")))
    if (c.id != TW_UEF_CARRIER && c.id != TW_UEF_GAP && c.id != TW_UEF_ORIGIN) data.push_back(c);
  // Spelled out: D285 B300 D4 B1200 D21 D43 D73. D43 is the 8E1 chunk come back as plain data, 3
  // format bytes and 40 others. The baud chunks sit at 1 and 3, which is why the bodies below are
  // at 0, 2, 4, 5 and 6.
  ASSERT_EQ(outline(data), "D" + std::to_string(blk[0].size()) + " B300 D4 B1200 D21 D43 D" +
                               std::to_string(blk[1].size()))
      << r.out;
  EXPECT_TRUE(data[0].body == blk[0]);
  EXPECT_EQ(data[2].body, slow);
  EXPECT_EQ(data[4].body, zeros);
  EXPECT_EQ(data[5].body, e81);
  EXPECT_TRUE(data[6].body == blk[1]);
}

}  // namespace
