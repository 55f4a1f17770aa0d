// The command end to end on generated recordings: merged takes, safe
// writes, odd inputs, and the UEF back through castool.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "rescue/blocks.h"
#include "rescue/outputs.h"
#include "rescue/run.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tape/image.h"
#include "tape/inflate.h"
#include "tapegen/tapegen.h"

namespace {

// Renders synthetic tapes, damages some of them, runs the rescue command on them in a temporary
// directory and checks its exit status, messages and output files. Status 0 stands for a whole
// tape, 1 for one with blocks lost, and 2 for a refused input, command line or output. The rescued
// bytes are compared through the data chunks of the UEF. Most tests start the binary as a child
// process; the last one calls the command's main function in this process, where it can make
// chosen allocations fail.
tw_run_result rescue(const std::vector<std::string>& args, const std::string& dir) {
  return tw_run_program(TW_RESCUE_BINARY_PATH, args, dir);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

tw_tape_spec three_block_tape() {
  tw_tape_spec spec;
  tw_tape_file f{"GAME", 0x1900, 0x8023, {}};
  // Within a block the values step by 37, and the shifted term makes each byte differ by 32 from
  // the one 256 places earlier. No two blocks therefore carry the same data, and a swapped block
  // shows.
  for (int i = 0; i < 600; ++i) f.data.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
  tw_cassette_opts o;
  o.first_leader = 1.0;
  spec.noise = 0.02;
  spec.segments = tw_tapegen_cassette({f}, o);
  return spec;
}

// The tape with a dropout (silence) over [from, to) seconds.
void write_take(const tw_tape_spec& spec, double from, double to, const std::string& path) {
  // Renders the whole tape anew and zeroes only the samples in the gap, so takes of one spec keep
  // the same length and timing. The size check lets a gap run past the end of the tape.
  std::vector<float> x = tw_tapegen_render(spec);
  for (size_t i = static_cast<size_t>(from * spec.rate);
       i < x.size() && i < static_cast<size_t>(to * spec.rate); ++i)
    x[i] = 0;
  ASSERT_EQ(tw_tapegen_encode_file(x, 1, spec.rate, tw_tape_format::wav16, path), 0);
}

// Data bytes of the UEF's data chunks, in order.
std::string uef_data(const std::string& path) {
  std::vector<uint8_t> z, raw;
  std::string err;
  // A failure comes back as text, so a comparison with real block data fails and prints the
  // reason. The data is always inflated here, so the UEF has to be gzipped.
  if (tw_tape_load_file(path.c_str(), &z, &err) != TW_OK ||
      tw_tape_inflate(z.data(), z.size(), true, 1 << 24, &raw, &err) != TW_OK)
    return "unreadable: " + err;
  std::string out;
  for (size_t p = 12; p + 6 <= raw.size();) {
    unsigned id = raw[p] | raw[p + 1] << 8;
    // The top length byte is widened before its shift, because a value of 0x80 or more shifted by
    // 24 would reach the sign bit of an int.
    size_t len =
        raw[p + 2] | raw[p + 3] << 8 | raw[p + 4] << 16 | static_cast<size_t>(raw[p + 5]) << 24;
    if (id == 0x0100) out.append(reinterpret_cast<const char*>(raw.data() + p + 6), len);
    p += 6 + len;
  }
  return out;
}

TEST(RescueCommand, CleanTapeIsCompleteWithEveryOutput) {
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("side-a.wav")), 0);
  tw_run_result r = rescue({"side-a.wav"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3 good, 0 repaired, 0 bad, 0 missing"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rescued by"), std::string::npos) << "every pass read every block:\n"
                                                         << r.out;
  std::string json = slurp(dir.file("side-a.json"));
  EXPECT_NE(json.find("\"complete\": true"), std::string::npos);
  // Each block has 25 bytes up to its data: sync, "GAME" with its zero, 17 bytes of fields and the
  // header CRC. With 600 data bytes and three data CRCs that makes 75 + 600 + 6 = 681.
  EXPECT_EQ(uef_data(dir.file("side-a.uef")).size(), 3 * 25u + 600 + 3 * 2u);
  EXPECT_FALSE(slurp(dir.file("side-a.csw")).empty());
  // A second run refuses to replace the outputs, and changes nothing.
  tw_run_result again = rescue({"side-a.wav", "--passes", "freq"}, dir.path());
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(dir.file("side-a.json")), json);
  // The outputs of the first run are still there, so this run needs --force to get past the
  // refusal checked above.
  tw_run_result js = rescue(
      {"side-a.wav", "--passes", "freq", "--force", "--json", "--html", "map.html"}, dir.path());
  EXPECT_EQ(js.status, 0);
  EXPECT_EQ(js.out.rfind("{", 0), 0u) << js.out;  // the report alone on standard output
  const std::string page = slurp(dir.file("map.html"));
  EXPECT_NE(page.find("<html"), std::string::npos);
  EXPECT_NE(page.find("GAME"), std::string::npos);
  // Tenths of a second, as on the terminal, not six decimals.
  EXPECT_TRUE(std::regex_search(page, std::regex("<dt>Time taken</dt><dd>[0-9]+\\.[0-9] s</dd>")))
      << page.substr(std::min(page.find("Time taken"), page.size()), 60);
}

TEST(RescueCommand, TwoTakesDamagedInDifferentPlacesMakeOneWholeTape) {
  tw_test_tmpdir dir;
  tw_tape_spec spec = three_block_tape();
  tw_tape_marks marks;
  // The marks give the sample at which each recorded byte starts, counted over all blocks, so the
  // dropouts can be aimed at a chosen block.
  tw_tapegen_render(spec, &marks);
  // Block 1 lost in take one, block 2 in take two.
  const double b1 = static_cast<double>(marks.byte_start[26 + 256 + 2 + 40]) / spec.rate;
  // Index 608 is byte 42 of block 2, which starts at 2 * 283 = 566, so the gap begins past the
  // 25-byte header, in the data.
  const double b2 = static_cast<double>(marks.byte_start[2 * (26 + 256 + 2) + 40]) / spec.rate;
  write_take(spec, b1, b1 + 0.3, dir.file("take1.wav"));
  write_take(spec, b2, b2 + 0.3, dir.file("take2.wav"));
  // Take one alone must come out incomplete; otherwise the merge below would prove nothing.
  EXPECT_EQ(rescue({"take1.wav", "-o", "one", "--passes", "freq"}, dir.path()).status, 1);
  tw_run_result r =
      rescue({"take1.wav", "take2.wav", "-o", "both", "--passes", "freq,demod"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // An undamaged tape rescued on its own is the reference: the merged UEF must hold the same bytes
  // in the same order.
  ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("clean.wav")), 0);
  ASSERT_EQ(rescue({"clean.wav", "--passes", "freq"}, dir.path()).status, 0);
  EXPECT_EQ(uef_data(dir.file("both.uef")), uef_data(dir.file("clean.uef")));
  // The report says where each block came from: block 1 only from take two.
  const std::string json = slurp(dir.file("both.json"));
  // The comma keeps a number such as 10 from matching. The searches that follow start here, so
  // they find the entries of this block and not those of block 0.
  const size_t one = json.find("\"number\": 1,");
  ASSERT_NE(one, std::string::npos) << json;
  const size_t good_in = json.find("\"good_in\"", one);
  EXPECT_NE(json.find("@2\"", good_in), std::string::npos);
  const size_t read_by = json.find("\"read_by\"", good_in);
  // "@2" must stand before "read_by", that is, inside the "good_in" list.
  EXPECT_LT(json.find("@2\"", good_in), read_by);
  // "@1" may come later or not at all: a failed search gives npos, the largest value, which passes
  // as well.
  EXPECT_GT(json.find("@1\"", good_in), read_by);
}

// The report without its timings.
std::string untimed(const std::string& json) {
  // Drops each line that mentions "seconds", which relies on the report keeping a timing on a line
  // of its own. Every line kept gets a newline, even a last one that had none.
  std::string out;
  size_t p = 0;
  while (p < json.size()) {
    size_t e = json.find('\n', p);
    if (e == std::string::npos) e = json.size();
    const std::string line = json.substr(p, e - p);
    if (line.find("\"seconds\"") == std::string::npos) out += line + "\n";
    p = e + 1;
  }
  return out;
}

TEST(RescueCommand, OutputsAreTheSameForEveryThreadCount) {
  // Separate directories let both runs use the same file names, so neither a name in the report
  // nor an existing output can make them differ.
  tw_test_tmpdir one, many;
  tw_tape_spec spec = three_block_tape();
  spec.noise = 0.35;  // some blocks need the other passes, or repair
  ASSERT_EQ(tw_tapegen_write_file(spec, one.file("t.wav")), 0);
  ASSERT_EQ(tw_tapegen_write_file(spec, many.file("t.wav")), 0);
  // The two statuses only have to agree: at this noise level the test does not demand a complete
  // tape.
  EXPECT_EQ(rescue({"t.wav", "--jobs", "1"}, one.path()).status,
            rescue({"t.wav", "--jobs", "7"}, many.path()).status);
  for (const char* f : {"t.uef", "t.csw"}) EXPECT_EQ(slurp(one.file(f)), slurp(many.file(f))) << f;
  EXPECT_EQ(untimed(slurp(one.file("t.json"))), untimed(slurp(many.file("t.json"))));
}

TEST(RescueCommand, AnyRateFromEightKilohertzAndOtherFormats) {
  tw_test_tmpdir dir;
  // 8000 Hz is the lowest rate tried here; the next test shows 4000 Hz being refused.
  const struct {
    int rate;
    tw_tape_format format;
    const char* file;
  } cases[] = {{8000, tw_tape_format::wav16, "r8000.wav"},
               {96000, tw_tape_format::wav_float, "r96000.wav"},
               {32000, tw_tape_format::flac, "r32000.flac"}};
  for (const auto& c : cases) {
    tw_tape_spec spec = tw_tapegen_demo_spec();
    spec.segments = tw_tapegen_cassette(tw_tapegen_demo_files());
    spec.rate = c.rate;
    spec.format = c.format;
    ASSERT_EQ(tw_tapegen_write_file(spec, dir.file(c.file)), 0);
    tw_run_result r = rescue({c.file, "--passes", "freq,demod"}, dir.path());
    EXPECT_EQ(r.status, 0) << c.file << r.out << r.err;
  }
}

TEST(RescueCommand, UnusableInputsGetAClearMessage) {
  tw_test_tmpdir dir;
  // Opening and closing the stream is enough to create a file of zero bytes.
  std::ofstream(dir.file("empty.wav")).close();
  std::ofstream(dir.file("text.wav")) << "this is not audio\n";
  std::vector<float> one = {0.5f};
  tw_tapegen_encode_file(one, 1, 44100, tw_tape_format::wav16, dir.file("one.wav"));
  // 8000 values are 1000 frames of eight channels.
  std::vector<float> eight(8 * 1000, 0.1f);
  tw_tapegen_encode_file_sf(eight, 8, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                            dir.file("eight.wav"));
  tw_tape_spec slow = three_block_tape();
  slow.rate = 4000;
  tw_tapegen_write_file(slow, dir.file("slow.wav"));
  std::vector<float> hum(44100);
  // A ramp that restarts every 100 samples, a 441 Hz sawtooth at this rate: valid audio with a
  // steady tone but no blocks in it.
  for (size_t i = 0; i < hum.size(); ++i) hum[i] = 0.3f * static_cast<float>(i % 100) / 100.0f;
  tw_tapegen_encode_file(hum, 1, 44100, tw_tape_format::wav16, dir.file("hum.wav"));
  const struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"empty.wav", "empty"},
      {"text.wav", "not an audio file"},
      {"one.wav", "no cassette blocks"},
      {"eight.wav", "8 channels"},
      {"slow.wav", "4000 Hz"},
      {"hum.wav", "no cassette blocks"},
      {"missing.wav", "no such file"},
  };
  for (const auto& c : cases) {
    tw_run_result r = rescue({c.file, "--passes", "freq,demod"}, dir.path());
    // Checked apart from the status, so that a crash is not taken for an orderly refusal.
    EXPECT_TRUE(r.exited) << c.file;
    EXPECT_EQ(r.status, 2) << c.file;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.file << ": " << r.err;
  }
  EXPECT_EQ(rescue({}, dir.path()).status, 2);
  EXPECT_EQ(rescue({"--bogus", "x.wav"}, dir.path()).status, 2);
  EXPECT_EQ(rescue({"--help"}, dir.path()).status, 0);
  EXPECT_EQ(rescue({"--version"}, dir.path()).status, 0);
}

TEST(RescueOutputs, AFailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  tw_test_tmpdir dir;
  const std::string path = dir.file("x.uef");
  std::ofstream(path) << "old contents";
  std::string err;
  std::vector<uint8_t> bytes(100000, 7);
  // The file exists and replacing it is not allowed, so this call must fail even without an
  // injected error.
  EXPECT_FALSE(tr_write_file(path, bytes, false, &err));
  tr_write_fail_at(1);
  EXPECT_FALSE(tr_write_file(path, bytes, true, &err));
  EXPECT_EQ(slurp(path), "old contents");
  // Armed again for the second case, a target that does not exist yet: the failed write must not
  // leave a partial new.uef.
  tr_write_fail_at(1);
  EXPECT_FALSE(tr_write_file(dir.file("new.uef"), bytes, false, &err));
  tr_write_fail_at(0);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries += e.is_regular_file();
  // Only x.uef may remain; a leftover temporary or a partial new.uef would make the count 2.
  EXPECT_EQ(entries, 1);
  // With the injected failure switched off the same call succeeds, which shows that replacing was
  // permitted and only the write had failed.
  EXPECT_TRUE(tr_write_file(path, bytes, true, &err)) << err;
  EXPECT_EQ(slurp(path).size(), bytes.size());
}

TEST(RescueCommand, CastoolPlaysTheUefBackToTheSameBlocks) {
  if (access("/usr/bin/castool", X_OK) != 0)
    GTEST_SKIP() << "castool (mame-tools) is not installed";
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("t.wav")), 0);
  ASSERT_EQ(rescue({"t.wav", "--passes", "freq"}, dir.path()).status, 0);
  for (const char* image : {"t.uef", "t.csw"}) {
    ASSERT_EQ(tw_run_program("/usr/bin/castool", {"convert", "bbc", image, "back.wav"}, dir.path())
                  .status,
              0);
    // castool plays at 4800 Hz; each sample held ten times is the same
    // square wave at 48000 Hz.
    SF_INFO info{};
    // libsndfile wants a zeroed info structure when it opens a file for reading; it then fills in
    // the rate, channels and frames used below.
    SNDFILE* f = sf_open(dir.file("back.wav").c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    std::vector<float> x(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    std::vector<float> up;
    // Steps over whole frames and takes the first channel only, at half level. Each sample is
    // repeated ten times, so 4800 samples become 48000 with the same duration.
    for (size_t i = 0; i < x.size(); i += static_cast<size_t>(info.channels))
      up.insert(up.end(), 10, 0.5f * x[i]);
    ASSERT_EQ(tw_tapegen_encode_file(up, 1, info.samplerate * 10, tw_tape_format::wav16,
                                     dir.file("back48.wav")),
              0);
    // Both images pass through back48.wav, so the second round finds the outputs of the first and
    // needs --force.
    tw_run_result r = rescue({"back48.wav", "--passes", "freq", "--force"}, dir.path());
    EXPECT_EQ(r.status, 0) << image << r.out << r.err;
    EXPECT_EQ(uef_data(dir.file("back48.uef")), uef_data(dir.file("t.uef"))) << image;
  }
}

// A short loud burst over the flags byte of a file's last two blocks: what
// the UEF holds must be the recorded blocks, every header field and the
// data, in order; a block whose header its CRC cannot confirm is left out
// (bad), never written with a flag guessed from its neighbours.
TEST(RescueCommand, BurstOverTheFlagsOfTheLastTwoBlocksWritesNoWrongBlock) {
  tw_tape_file f{"GAME", 0x1900, 0x8023, {}};
  // 1100 bytes fill four blocks of 256 and leave 76 for a fifth.
  for (int i = 0; i < 1100; ++i) f.data.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
  const std::vector<std::vector<uint8_t>> truth = tw_tapegen_cassette_blocks(f);
  ASSERT_EQ(truth.size(), 5u);
  tw_tape_spec spec;
  tw_cassette_opts o;
  o.first_leader = 1.0;
  spec.noise = 0.02;
  spec.lowpass_hz = 3000;
  spec.segments = tw_tapegen_cassette({f}, o);
  tw_tape_marks marks;
  tw_tapegen_render(spec, &marks);
  // Offset of the flags byte in a block: sync, the four letters of the name, its zero, then 12
  // bytes of load, exec, number and length, 18 in all.
  const size_t flags_at = 1 + f.name.size() + 1 + 12;
  tw_test_tmpdir dir;
  // Offsets in bit times at 1200 bits a second: -4 puts the burst mark four bits before the flags
  // byte starts, 6 puts it six bits after.
  for (double shift_bits : {-4.0, 0.0, 3.0, 6.0}) {
    SCOPED_TRACE(shift_bits);
    spec.wear.bursts_s.clear();
    size_t first = 0;
    // The loop step adds the size of block k before k moves on, so first is always the index of
    // block k's sync byte. With five blocks the condition picks k = 3 and 4.
    for (size_t k = 0; k < truth.size(); first += truth[k].size(), ++k)
      if (k + 2 >= truth.size())
        spec.wear.bursts_s.push_back((static_cast<double>(marks.byte_start[first + flags_at]) +
                                      shift_bits * spec.rate / 1200.0) /
                                     spec.rate);
    ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("t.wav")), 0);
    tw_run_result r = rescue({"t.wav", "--force", "--no-csw"}, dir.path());
    // A lost block is an accepted result here, so 0 and 1 both pass; a crash or a refusal does
    // not.
    ASSERT_TRUE(r.exited && r.status <= 1) << r.out << r.err;
    const std::string u = uef_data(dir.file("t.uef"));
    std::vector<int> numbers;
    for (size_t p = 0; p < u.size();) {
      const auto* b = reinterpret_cast<const uint8_t*>(u.data() + p);
      const tr_header h = tr_parse_block(b, u.size() - p);
      // The walk depends on this: p advances by the length the header states, so the loop must
      // stop at a header that is not good.
      ASSERT_TRUE(h.good()) << "at byte " << p;
      // Has to hold before the number is used as an index into truth.
      ASSERT_LT(h.number, truth.size());
      const tr_header t = tr_parse_block(truth[h.number].data(), truth[h.number].size());
      EXPECT_EQ(h.name, t.name);
      EXPECT_EQ(h.load, t.load);
      EXPECT_EQ(h.exec, t.exec);
      EXPECT_EQ(h.length, t.length) << "block " << h.number;
      EXPECT_EQ(h.flags, t.flags) << "block " << h.number;
      EXPECT_EQ(h.next, t.next);
      EXPECT_EQ(std::vector<uint8_t>(b, b + h.total()), truth[h.number]) << "block " << h.number;
      numbers.push_back(h.number);
      p += h.total();
    }
    // Sorted with no equal neighbours means strictly rising: no block is written twice or out of
    // order.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
    // The first three blocks get no burst, so at least they must survive.
    EXPECT_GE(numbers.size(), 3u) << r.out;
    // One file: no second one made of a block with a moved flag.
    EXPECT_EQ(
        std::regex_search(
            r.out,
            std::regex("\\n\\S.*(complete|INCOMPLETE).*\\n(.|\\n)*\\n\\S.*(complete|INCOMPLETE)")),
        false)
        << r.out;
    // Success may be reported only when all five blocks were written, and must be reported then.
    EXPECT_EQ(r.status == 0, numbers.size() == truth.size()) << r.out;
  }
}

}  // namespace

namespace {

// The argv pointers refer to the strings in args, so the program name is inserted before they are
// taken and args stays unchanged until tr_main returns. The console text goes into two local
// strings, and the sink is cleared before they go out of scope.
int rescue_in_process(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwick-rescue");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::string out, err;
  tw_console_thread_sink(&out, &err);
  const int rc = tr_main(static_cast<int>(argv.size()), argv.data());
  tw_console_thread_sink(nullptr);
  return rc;
}

TEST(RescueOutputs, AllocationFailuresLeaveEveryFileWholeOrOld) {
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("t.wav")), 0);
  const std::vector<std::string> args = {dir.file("t.wav"), "-o",   dir.file("t"), "--force",
                                         "--passes",        "freq", "--jobs",      "1"};
  ASSERT_EQ(rescue_in_process(args), 0);
  const std::string uef = slurp(dir.file("t.uef")), json = slurp(dir.file("t.json"));
  // The first run created the outputs; this second one replaces them, as the runs in the loop do,
  // so its allocation count is the one that fits them.
  tw_alloc_reset_calls();
  ASSERT_EQ(rescue_in_process(args), 0);
  const long long calls = tw_alloc_calls();
  ASSERT_GT(calls, 10);
  // Spreads the failures over the whole run in at most 15 steps: with 150 calls the step is 11,
  // giving allocations 1, 12, 23 and so on up to 144.
  for (long long n = 1; n <= calls; n += 1 + calls / 15) {
    // Known old contents, written anew each round, tell a file left alone from one that was
    // replaced.
    std::ofstream(dir.file("t.uef")) << "old";
    std::ofstream(dir.file("t.json")) << "old";
    tw_alloc_fail_at(n);
    const int rc = rescue_in_process(args);
    tw_alloc_fail_at(0);
    // A failed allocation may end in any documented status, but the call has to return.
    EXPECT_TRUE(rc >= 0 && rc <= 2) << n;
    const std::string u = slurp(dir.file("t.uef")), j = slurp(dir.file("t.json"));
    EXPECT_TRUE(u == "old" || u == uef) << "allocation " << n;
    // The report holds timings that change from run to run, so it is checked for its summary and
    // not compared byte for byte like the UEF.
    EXPECT_TRUE(j == "old" || j.find("\"summary\"") != std::string::npos) << "allocation " << n;
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      entries += e.is_regular_file();
    EXPECT_EQ(entries, 4) << "a temporary was left after allocation "
                          << n;  // t.wav, .uef, .csw, .json
  }
}

}  // namespace
