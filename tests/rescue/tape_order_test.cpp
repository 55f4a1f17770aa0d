// Tapes whose files share names, repeat, or come from other tapes: every
// file back in tape order, each block whole (every header field and the
// data), through the real program and its UEF.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "support/uef.h"
#include "tapegen/tapegen.h"

namespace {

using block_list = std::vector<std::vector<uint8_t>>;

// The execution address is load + 0x23, so the two header fields differ and a mix-up of them would
// show. The seed picks the data, which lets files share a name and load address and still be told
// apart.
tw_tape_file file(const char* name, uint32_t load, size_t bytes, uint32_t seed) {
  return tw_tape_file{name, load, load + 0x23, tw_e2e_bytes(bytes, seed)};
}

block_list blocks_of(const std::vector<tw_tape_file>& files) {
  block_list out;
  for (const tw_tape_file& f : files)
    for (auto& b : tw_tapegen_cassette_blocks(f)) out.push_back(std::move(b));
  return out;
}

// One recording: the blocks, with a dropout of 0.3 s inside each block
// listed in `lost`.
struct take {
  // `lost` holds indexes into `blocks`, counted over the whole tape and not per file.
  const char* wav;
  block_list blocks;
  std::vector<size_t> lost;
};

void write_take(const take& t, const std::string& path) {
  tw_tape_spec spec;
  spec.noise = 0.02;
  spec.seed = 7;
  spec.segments = tw_tapegen_raw_blocks(t.blocks, tw_e2e_short_opts());
  tw_tape_marks marks;
  std::vector<float> x = tw_tapegen_render(spec, &marks);
  // The tape-wide index of block k's first byte; it grows by each block's size, damaged or not, to
  // stay in step with byte_start.
  size_t first = 0;
  for (size_t k = 0; k < t.blocks.size(); ++k) {
    for (size_t lost : t.lost)
      if (lost == k) {
        // Thirty bytes in is past the 25-byte header of a four-letter name, so the header survives
        // and the data is hit; 0.3 s at 1200 baud is 36 bytes. A listed block must be longer than
        // 30 bytes, or the silence would start in a later one.
        const auto from = static_cast<size_t>(marks.byte_start[first + 30]);
        for (size_t i = from; i < x.size() && i < from + static_cast<size_t>(0.3 * spec.rate); ++i)
          x[i] = 0;
      }
    first += t.blocks[k].size();
  }
  // A failure here leaves only this helper; the calling test carries on with its run.
  ASSERT_EQ(tw_tapegen_encode_file(x, 1, spec.rate, tw_tape_format::wav16, path), 0);
}

// The header fields of a block, for a readable failure.
std::string fields(const std::vector<uint8_t>& b) {
  if (b.size() < 2) return "(short)";
  const std::string name(reinterpret_cast<const char*>(&b[1]));
  // Offset of the fixed fields, after the sync byte, the name and its NUL. For PROG it is 6: load
  // at 6, exec at 10, block number at 14, length at 16, flags at 18 and the next address at 19,
  // all low byte first.
  const size_t f = 1 + name.size() + 1;
  if (b.size() < f + 17) return name + " (short)";
  auto u32 = [&](size_t at) {
    return static_cast<unsigned>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
  };
  char text[160];
  std::snprintf(text, sizeof text, "%s load %08X exec %08X block %u length %u flags %02X next %08X",
                name.c_str(), u32(f), u32(f + 4), b[f + 8] | b[f + 9] << 8,
                b[f + 10] | b[f + 11] << 8, b[f + 12], u32(f + 13));
  return text;
}

void expect_uef(const std::string& path, const block_list& truth) {
  block_list got;
  std::string err;
  ASSERT_TRUE(tw_test_uef_chunks(path, &got, &err)) << path << ": " << err;
  // Not fatal, so that with a block too many or too few the common part is still compared and the
  // first difference is named.
  EXPECT_EQ(got.size(), truth.size()) << path;
  for (size_t k = 0; k < got.size() && k < truth.size(); ++k)
    EXPECT_TRUE(got[k] == truth[k]) << path << " block " << k << ": " << fields(got[k])
                                    << " where the tape has " << fields(truth[k]);
}

struct output_set {
  const char* uef;
  block_list blocks;  // the truth, in tape order
};

TEST(RescueTapeOrder, EveryFileComesBackInOrderWhateverItsName) {
  const tw_tape_file prog = file("PROG", 0x1900, 600, 1), data = file("DATA", 0x3000, 300, 2);
  // Byte 400 lies in the second block, at 144 of its data. The edited file therefore matches PROG
  // in name, addresses and length, and differs in that one block's data and CRC.
  tw_tape_file edited = prog;
  edited.data[400] ^= 0x10;
  // These make 1, 2, 1 and 3 blocks, all named X at one load address, so the block numbers run 0,
  // 0 1, 0, 0 1 2 and only their order and contents separate the files.
  const std::vector<tw_tape_file> same_name = {file("X", 0x1900, 200, 3), file("X", 0x1900, 300, 4),
                                               file("X", 0x1900, 100, 5),
                                               file("X", 0x1900, 520, 6)};
  const std::vector<tw_tape_file> parts = {
      file("GAME", 0x1900, 300, 7), file("GAME", 0x3000, 700, 8), file("GAME", 0x5800, 40, 9)};
  // Eight blocks: PROG is 0 to 2, DATA 3 and 4, the second PROG 5 to 7. The `lost` indexes of the
  // damaged takes refer to this numbering.
  const block_list three = blocks_of({prog, data, prog});
  const block_list other = blocks_of({file("OTHER", 0x2000, 400, 10), file("MORE", 0x900, 90, 11)});
  // ODD's single block is renumbered to 35973, and its row expects "0 missing": the numbers below
  // it must not count as lost blocks.
  block_list odd = blocks_of({data});
  odd.push_back(tw_e2e_renumbered(blocks_of({file("ODD", 0x4000, 50, 12)})[0], 35973));
  // Merging unrelated tapes should give the files of the first take, then those of the second: 3 +
  // 2 = 5 files.
  block_list merged = three;
  merged.insert(merged.end(), other.begin(), other.end());

  // Without options, takes that share blocks give one UEF named after the first take, and takes
  // that share none give one each. In the damaged pair, take1 lost a block of the first PROG and
  // take2 the last block of the second, so each holds what the other lacks.
  const struct {
    const char* what;
    std::vector<take> takes;
    std::vector<std::string> options;
    std::vector<output_set> outputs;
    int status;
    std::vector<std::string> says;  // lines of the summary, or the warning
  } cases[] = {
      {"the same file twice",
       {{"t.wav", blocks_of({prog, prog}), {}}},
       {},
       {{"t.uef", blocks_of({prog, prog})}},
       0,
       {"files: 2 of 2 complete"}},
      {"a file saved again after an edit",
       {{"t.wav", blocks_of({prog, data, edited}), {}}},
       {},
       {{"t.uef", blocks_of({prog, data, edited})}},
       0,
       {"files: 3 of 3 complete"}},
      {"four files of one name",
       {{"t.wav", blocks_of(same_name), {}}},
       {},
       {{"t.uef", blocks_of(same_name)}},
       0,
       {"files: 4 of 4 complete"}},
      {"the parts of a game under one name",
       {{"t.wav", blocks_of(parts), {}}},
       {},
       {{"t.uef", blocks_of(parts)}},
       0,
       {"files: 3 of 3 complete"}},
      {"a block numbered far from the others",
       {{"t.wav", odd, {}}},
       {},
       {{"t.uef", odd}},
       0,
       {"0 bad, 0 missing; files: 2 of 2 complete"}},
      {"two takes of PROG, DATA, PROG damaged in different places",
       {{"take1.wav", three, {1}}, {"take2.wav", three, {7}}},
       {},
       {{"take1.uef", three}},
       0,
       {"files: 3 of 3 complete"}},
      {"a recording of another tape as the second take",
       {{"take1.wav", three, {}}, {"take2.wav", other, {}}},
       {},
       {{"take1.uef", three}, {"take2.uef", other}},
       0,
       {"W: take2.wav shares no block with take1.wav: a different tape?", "files: 3 of 3 complete",
        "files: 2 of 2 complete"}},
      {"... merged when asked, with the warning all the same",
       {{"take1.wav", three, {}}, {"take2.wav", other, {}}},
       {"--merge"},
       {{"take1.uef", merged}},
       0,
       {"W: take2.wav shares no block with take1.wav: a different tape?",
        "files: 5 of 5 complete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tw_test_tmpdir dir;
    std::vector<std::string> args = {"--passes", "freq,demod"};
    for (const take& t : c.takes) {
      write_take(t, dir.file(t.wav));
      args.push_back(t.wav);
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH, args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Warnings and summary lines are looked for in both output streams together, so a row need not
    // say which one carries its text.
    for (const std::string& line : c.says)
      EXPECT_NE((r.out + r.err).find(line), std::string::npos) << line << "\n" << r.out << r.err;
    for (const output_set& o : c.outputs) expect_uef(dir.file(o.uef), o.blocks);
    // A damaged take alone cannot give the whole tape.
    for (const take& t : c.takes) {
      // An undamaged take would succeed alone, so only the damaged ones are run again. This proves
      // that the merged result above really needed both.
      if (t.lost.empty()) continue;
      // The output goes to the name alone, so these runs do not create the take2.uef whose absence
      // is checked next.
      EXPECT_EQ(
          tw_run_program(TW_RESCUE_BINARY_PATH,
                         {"--passes", "freq,demod", t.wav, "-o", "alone", "--force"}, dir.path())
              .status,
          1)
          << t.wav;
    }
    // One expected output means the takes were joined under the first one's name; a second UEF
    // would show that they had been kept apart.
    if (c.outputs.size() == 1) {
      EXPECT_FALSE(tw_test_exists(dir.file("take2.uef"))) << "one merged tape";
    }
  }
}

}  // namespace
