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

#include <cstring>
#include <nlohmann/json.hpp>

#include "apps/tarnwick-rescue/program.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/safe_write.h"
#include "rescue/candidates.h"
#include "rescue/output_files.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "support/uef.h"
#include "tapegen/tapegen.h"

namespace {

// The program runs with dir as its working directory, so the tests pass bare file names and find
// the outputs beside the recordings. In these tests status 0 goes with a whole tape, 1 with an
// incomplete one, and 2 with a refused command line, an unusable input or an output that could not
// be written.
tw_run_result rescue(const std::vector<std::string>& args, const std::string& dir) {
  return tw_run_program(TW_RESCUE_BINARY_PATH, args, dir);
}

// A file that is missing or cannot be opened reads as an empty string, so a check for non-empty
// text also checks that the file exists. Binary mode keeps the bytes exact for the UEF and CSW
// comparisons.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One file of 600 data bytes, which the cassette format splits into blocks of 256, 256 and 88. The
// block counts, byte offsets and UEF sizes expected further down all follow from this length and
// from the four-letter name, so changing either means working them out again.
tw_tape_spec three_block_tape() {
  tw_tape_spec spec;
  tw_tape_file f{"GAME", 0x1900, 0x8023, {}};
  // The i >> 3 term makes the blocks differ. With i * 37 alone the bytes would repeat every 256,
  // and blocks in the wrong order could pass as right; with it, bytes 0, 256 and 512 are 0, 32 and
  // 64.
  for (int i = 0; i < 600; ++i) f.data.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
  tw_cassette_opts o;
  o.first_leader = 1.0;
  spec.noise = 0.02;
  spec.segments = tw_tapegen_cassette({f}, o);
  return spec;
}

// The tape with a dropout (silence) over [from, to) seconds.
void write_take(const tw_tape_spec& spec, double from, double to, const std::string& path) {
  // Each take is rendered anew from the spec, so takes of one spec share their timing and a time
  // in seconds means the same place on the tape in each.
  std::vector<float> x = tw_tapegen_render(spec);
  for (size_t i = static_cast<size_t>(from * spec.rate);
       i < x.size() && i < static_cast<size_t>(to * spec.rate); ++i)
    x[i] = 0;
  // The assertion needs a helper that returns void, and when it fails it leaves only this helper:
  // the calling test is marked failed but goes on to its next line.
  ASSERT_EQ(tw_tapegen_encode_file(x, 1, spec.rate, tw_tape_format::wav16, path), 0);
}

// Data bytes of the UEF's data chunks, in order.
std::string uef_data(const std::string& path) {
  // A read error comes back as text in place of the data, so a comparison with real blocks fails
  // and prints the reason.
  std::vector<std::vector<uint8_t>> chunks;
  std::string err, out;
  if (!tw_test_uef_chunks(path, &chunks, &err)) return "unreadable: " + err;
  for (const auto& c : chunks) out.append(c.begin(), c.end());
  return out;
}

TEST(RescueCommand, CleanTapeIsCompleteWithEveryOutput) {
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("side-a.wav")), 0);
  tw_run_result r = rescue({"side-a.wav"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The counts are the three blocks of 256, 256 and 88 bytes, each read with good CRCs.
  EXPECT_NE(r.out.find("3 good, 0 repaired, 0 bad, 0 missing"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rescued by"), std::string::npos) << "every pass read every block:\n"
                                                         << r.out;
  std::string json = slurp(dir.file("side-a.json"));
  EXPECT_NE(json.find("\"complete\": true"), std::string::npos);
  // With the name GAME a block's header takes 25 bytes: sync 1, name and its terminator 5, load 4,
  // exec 4, number 2, length 2, flags 1, next-file address 4, CRC 2. Each block's data is followed
  // by a 2-byte CRC, which gives 75 + 600 + 6 = 681 bytes.
  EXPECT_EQ(uef_data(dir.file("side-a.uef")).size(), 3 * 25u + 600 + 3 * 2u);
  EXPECT_FALSE(slurp(dir.file("side-a.csw")).empty());
  // A second run refuses to replace the outputs, and changes nothing.
  tw_run_result again = rescue({"side-a.wav", "--passes", "freq"}, dir.path());
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(dir.file("side-a.json")), json);
  // --force is what lets this run replace the set that the run before was refused.
  tw_run_result js = rescue(
      {"side-a.wav", "--passes", "freq", "--force", "--json", "--html", "map.html"}, dir.path());
  EXPECT_EQ(js.status, 0);
  // rfind with position 0 can match only at the very start, so this asks that the output begins
  // with the brace.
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
  // This render is for the marks alone: byte_start gives the sample at which each recorded byte
  // begins, counted over the bytes of all the blocks in turn. The samples themselves are dropped.
  tw_tapegen_render(spec, &marks);
  // Block 1 lost in take one, block 2 in take two.
  const double b1 = static_cast<double>(marks.byte_start[26 + 256 + 2 + 40]) / spec.rate;
  // The offsets have to land inside the data of their own block. Full blocks are 25 + 256 + 2 =
  // 283 bytes, so block 1 starts at byte 283 and block 2 at 566; the indexes 324 and 608 fall 16
  // and 17 bytes into their data. At 1200 baud and ten bits a byte, 0.3 s of silence covers about
  // 36 bytes, so it ends before the block does and the neighbours stay whole.
  const double b2 = static_cast<double>(marks.byte_start[2 * (26 + 256 + 2) + 40]) / spec.rate;
  write_take(spec, b1, b1 + 0.3, dir.file("take1.wav"));
  write_take(spec, b2, b2 + 0.3, dir.file("take2.wav"));
  // Take one alone must come out incomplete; otherwise the merge below would prove nothing. Its
  // own -o keeps its outputs apart from those of the merged run.
  EXPECT_EQ(rescue({"take1.wav", "-o", "one", "--passes", "freq"}, dir.path()).status, 1);
  tw_run_result r =
      rescue({"take1.wav", "take2.wav", "-o", "both", "--passes", "freq,demod"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("clean.wav")), 0);
  ASSERT_EQ(rescue({"clean.wav", "--passes", "freq"}, dir.path()).status, 0);
  // The reference is the same tape without dropouts, so the merged UEF must match it byte for
  // byte, not merely have good CRCs.
  EXPECT_EQ(uef_data(dir.file("both.uef")), uef_data(dir.file("clean.uef")));
  // The report says where each block came from: block 1 only from take two.
  const std::string json = slurp(dir.file("both.json"));
  // The search works on the text of the report: it goes to block 1, then to its good_in list, then
  // to the read_by that follows. It therefore depends on the order of the keys and on the spacing
  // after the colon.
  const size_t one = json.find("\"number\": 1,");
  ASSERT_NE(one, std::string::npos) << json;
  const size_t good_in = json.find("\"good_in\"", one);
  EXPECT_NE(json.find("@2\"", good_in), std::string::npos);
  const size_t read_by = json.find("\"read_by\"", good_in);
  // Sources end in @ and the take's place on the command line. An @2 before read_by lies inside
  // good_in.
  EXPECT_LT(json.find("@2\"", good_in), read_by);
  // The first @1 after good_in must come later than read_by, so take one is not among the good
  // sources. Finding none at all also passes, since npos is greater than any position.
  EXPECT_GT(json.find("@1\"", good_in), read_by);
}

// The report without its timings.
std::string untimed(const std::string& json) {
  // Works line by line, so it relies on the report putting each key on a line of its own. A line
  // is dropped if it holds a key ending in seconds, such as cpu_seconds.
  std::string out;
  size_t p = 0;
  while (p < json.size()) {
    size_t e = json.find('\n', p);
    // The last line may have no newline. It then runs to the end of the text, and p = e + 1 steps
    // past the end and stops the loop.
    if (e == std::string::npos) e = json.size();
    const std::string line = json.substr(p, e - p);
    if (line.find("seconds\"") == std::string::npos) out += line + "\n";
    p = e + 1;
  }
  return out;
}

TEST(RescueCommand, OutputsAreTheSameForEveryThreadCount) {
  // Two folders let both runs use the same file names, so that names written into the report
  // cannot make the two differ.
  tw_test_tmpdir one, many;
  tw_tape_spec spec = three_block_tape();
  spec.noise = 0.35;  // some blocks need the other passes, or repair
  ASSERT_EQ(tw_tapegen_write_file(spec, one.file("t.wav")), 0);
  ASSERT_EQ(tw_tapegen_write_file(spec, many.file("t.wav")), 0);
  // Only equal statuses are asked for, not success: at this noise the tape need not come back
  // whole, but the result must not depend on the number of threads.
  EXPECT_EQ(rescue({"t.wav", "--jobs", "1"}, one.path()).status,
            rescue({"t.wav", "--jobs", "7"}, many.path()).status);
  for (const char* f : {"t.uef", "t.csw"}) EXPECT_EQ(slurp(one.file(f)), slurp(many.file(f))) << f;
  EXPECT_EQ(untimed(slurp(one.file("t.json"))), untimed(slurp(many.file("t.json"))));
}

TEST(RescueCommand, AnyRateFromEightKilohertzAndOtherFormats) {
  tw_test_tmpdir dir;
  const struct {
    int rate;
    tw_tape_format format;
    const char* file;
  } cases[] = {{8000, tw_tape_format::wav16, "r8000.wav"},
               {96000, tw_tape_format::wav_float, "r96000.wav"},
               {32000, tw_tape_format::flac, "r32000.flac"}};
  // The recordings have different stems, so each run writes a set of its own and none needs
  // --force.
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
  std::ofstream(dir.file("empty.wav")).close();
  std::ofstream(dir.file("text.wav")) << "this is not audio\n";
  std::vector<float> one = {0.5f};
  // A valid WAV file of a single sample: it opens as audio, so the refusal has to come from
  // finding no blocks.
  tw_tapegen_encode_file(one, 1, 44100, tw_tape_format::wav16, dir.file("one.wav"));
  // The samples are interleaved, so 8 * 1000 values are 1000 frames of eight channels.
  std::vector<float> eight(8 * 1000, 0.1f);
  tw_tapegen_encode_file_sf(eight, 8, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                            dir.file("eight.wav"));
  tw_tape_spec slow = three_block_tape();
  slow.rate = 4000;
  tw_tapegen_write_file(slow, dir.file("slow.wav"));
  std::vector<float> hum(44100);
  // A sawtooth with a period of 100 samples, which is 441 Hz at 44100 Hz, lasting one second: real
  // sound with no cassette data in it.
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
    EXPECT_TRUE(r.exited) << c.file;
    EXPECT_EQ(r.status, 2) << c.file;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.file << ": " << r.err;
  }
  EXPECT_EQ(rescue({}, dir.path()).status, 2);
  EXPECT_EQ(rescue({"--bogus", "x.wav"}, dir.path()).status, 2);
  EXPECT_EQ(rescue({"--help"}, dir.path()).status, 0);
  EXPECT_EQ(rescue({"--version"}, dir.path()).status, 0);
}

// Refusals name the option at fault, on standard error alone.
TEST(RescueCommand, CommandLineRefusalsNameTheOption) {
  tw_test_tmpdir dir;
  // The file holds no audio, so the refusals below must come before the recording is read;
  // otherwise the message would be about the audio. takeB.wav is never created, and the case that
  // names it must still be refused for its -o.
  std::ofstream(dir.file("takeA.wav")) << "x";
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--html", "", "takeA.wav"},
       "tarnwick-rescue: --html needs a value (FILE), not an empty one\n"},
      {{"-o", "", "takeA.wav"}, "tarnwick-rescue: -o needs a value (BASE), not an empty one\n"},
      {{"--json", "--json", "takeA.wav"}, "tarnwick-rescue: --json is given more than once\n"},
      {{"-q", "--quiet", "takeA.wav"}, "tarnwick-rescue: --quiet is given more than once\n"},
      {{"--passes", "freq", "--passes", "pll", "takeA.wav"}, "--passes is given more than once\n"},
      {{"--passes", "freq,image", "takeA.wav"}, "pass \"image\" is taken by the tape images"},
      {{"--html", "takeA.wav", "takeA.wav"},
       "tarnwick-rescue: takeA.wav: is the recording takeA.wav; choose another --html\n"},
      {{"-o", "m", "--html", "m.json", "takeA.wav"},
       "tarnwick-rescue: m.json: -o and --html name the same file; choose another --html\n"},
      {{"--each", "-o", "x", "takeA.wav", "takeB.wav"}, "(give -o a folder)\n"},
      {{"--", "--each"}, "tarnwick-rescue: --each: cannot be read (no such file)"},
      // One take given twice would count twice in every vote.
      {{"takeA.wav", "./takeA.wav"},
       "tarnwick-rescue: takeA.wav and ./takeA.wav are one recording; give each take once\n"},
      {{"takeA.wav", "takeA.wav"}, "are one recording"},
  };
  for (const auto& c : cases) {
    // The expected message labels a failure, since the cases share the same checks. Messages
    // written out up to their newline also fix how the line ends; the shorter ones fix only a
    // part.
    SCOPED_TRACE(c.says);
    tw_run_result r = rescue(c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Nothing was written by any of them.
  int entries = 0;
  for (auto it = std::filesystem::directory_iterator(dir.path());
       it != std::filesystem::directory_iterator(); ++it)
    ++entries;
  // The one entry is takeA.wav, made at the start.
  EXPECT_EQ(entries, 1);
}

// -o: a BASE ending in one of the program's extensions drops it; a folder
// (given with or without its slash) takes the set named after the
// recording; a name that is not UTF-8 is refused with a readable message.
TEST(RescueCommand, OutputNamesFromBase) {
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("side-a.wav")), 0);
  std::filesystem::create_directory(dir.file("out"));
  std::filesystem::create_directory(dir.file("out2"));
  // Each row pairs the BASE given with the UEF it must lead to. The extension is matched without
  // regard to case (tape.JSON gives tape.uef), while an ending the program does not use, such as
  // .v2, stays in the name.
  const struct {
    const char* base;
    const char* uef;
  } cases[] = {
      {"game.uef", "game.uef"},    {"tape.JSON", "tape.uef"},    {"out/", "out/side-a.uef"},
      {"out2", "out2/side-a.uef"}, {"plain.v2", "plain.v2.uef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    tw_run_result r = rescue({"-q", "--passes", "freq", "-o", c.base, "side-a.wav"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(uef_data(dir.file(c.uef)).empty());
    // Cutting the four characters of .uef leaves the stem that the other outputs share:
    // out2/side-a.uef gives out2/side-a.
    std::string stem = std::string(c.uef).substr(0, std::strlen(c.uef) - 4);
    EXPECT_FALSE(slurp(dir.file(stem + ".json")).empty());
    EXPECT_FALSE(slurp(dir.file(stem + ".csw")).empty());
  }
  // These are the names that adding .uef to the BASE as given would produce.
  for (const char* hidden : {"out/.uef", "game.uef.uef", "tape.JSON.uef"})
    EXPECT_FALSE(std::filesystem::exists(dir.file(hidden))) << hidden;
  // A folder that does not exist is not created. The trailing slash still makes it a folder, so
  // the message names the file that would have gone into it.
  tw_run_result missing = rescue({"--passes", "freq", "-o", "nodir/", "side-a.wav"}, dir.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("nodir/side-a.uef: No such file or directory"), std::string::npos)
      << missing.err;

  // The bytes FF and FE cannot occur in UTF-8. A hex escape takes in every hex digit that follows,
  // so the letter after \xFE has to be one that is not a hex digit, as the u is here.
  const std::string odd = "bad\xFF\xFEutf.wav";
  std::filesystem::copy_file(dir.file("side-a.wav"), dir.file(odd));
  tw_run_result r = rescue({"--passes", "freq", odd}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err,
      "tarnwick-rescue: bad\\xFF\\xFEutf.uef: not a valid UTF-8 file name; choose another -o\n");
  // The same recording is accepted once -o gives a valid name: the rule is about the names of the
  // outputs, not of the input.
  EXPECT_EQ(rescue({"-q", "--passes", "freq", "-o", "fine", odd}, dir.path()).status, 0);
}

// A report that does not reach standard output whole is no success.
TEST(RescueCommand, AReportLostOnAFullDeviceFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("x.wav")), 0);
  // The two modes put different things on standard output, the JSON report and the ordinary text,
  // and both must notice the failed write.
  for (const char* mode : {"--json", "--no-csw"}) {
    SCOPED_TRACE(mode);
    // The shell is needed for the redirection. The argument after the -c string becomes $0, so the
    // program's path needs no quoting inside the command, and exec puts the program in the shell's
    // place, so the status is its own. --force is there because both modes write the set named r.
    tw_run_result r = tw_run_program(
        "/bin/sh",
        {"-c", std::string("exec \"$0\" --force --passes freq -o r ") + mode + " x.wav > /dev/full",
         TW_RESCUE_BINARY_PATH},
        dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarnwick-rescue: standard output: No space left on device\n");
  }
}

// A batch ends with a line per recording and a total, and exits with the
// worst status; the stereo file's channels are recordings of their own,
// its file name apart from the channel in the report.
TEST(RescueCommand, BatchEndsWithATally) {
  tw_test_tmpdir dir;
  tw_tape_spec spec = three_block_tape();
  ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("good.wav")), 0);
  std::vector<float> mono = tw_tapegen_render(spec), stereo;
  // Left and right samples alternate, the right at 0.8 of the left's level, so both channels carry
  // the same tape.
  for (float v : mono) stereo.insert(stereo.end(), {v, 0.8f * v});
  ASSERT_EQ(tw_tapegen_encode_file(stereo, 2, spec.rate, tw_tape_format::wav16, dir.file("st.wav")),
            0);
  std::ofstream(dir.file("junk.wav")) << "this is not audio\n";
  std::filesystem::create_directory(dir.file("sets"));
  tw_run_result r = rescue(
      {"--each", "--passes", "freq", "-o", "sets", "good.wav", "junk.wav", "st.wav"}, dir.path());
  // The status is 2 because of junk.wav, although the other two recordings are complete.
  EXPECT_EQ(r.status, 2);
  // The lines follow the order of the command line. Both channels of st.wav go into one result, so
  // it has one line, three blocks rather than six, and counts once in the total.
  EXPECT_NE(r.out.find("\nBatch:\n"
                       "  complete    good.wav: 3 blocks (3 good, 0 repaired, 0 bad, 0 missing)\n"
                       "  unusable    junk.wav\n"
                       "  complete    st.wav: 3 blocks (3 good, 0 repaired, 0 bad, 0 missing)\n"
                       "Total: 3 recordings: 2 complete, 0 incomplete, 1 unusable.\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.err.find("tarnwick-rescue: junk.wav: "), std::string::npos) << r.err;
  const nlohmann::json j = nlohmann::json::parse(slurp(dir.file("sets/st.json")));
  ASSERT_EQ(j["recordings"].size(), 2u);
  EXPECT_EQ(j["recordings"][0]["file"], "st.wav");
  EXPECT_EQ(j["recordings"][0]["channel"], "left");
  EXPECT_EQ(j["recordings"][1]["channel"], "right");
  // One vocabulary with tarnwick-blocks: numbers as numbers.
  const nlohmann::json& b0 = j["files"][0]["blocks"][0];
  EXPECT_EQ(b0["name"], "GAME");
  EXPECT_EQ(b0["load"], 0x1900);
  EXPECT_EQ(b0["exec"], 0x8023);
  EXPECT_EQ(b0["flags"], 0);
  EXPECT_EQ(b0["header_crc"], "ok");
  EXPECT_EQ(b0["data_crc"], "ok");
  // Bit 7 of the flags marks the last block of a file, so block 2 has 0x80 where block 0 has 0.
  EXPECT_EQ(j["files"][0]["blocks"][2]["flags"], 0x80);
  for (const auto& p : j["passes"]) {
    EXPECT_TRUE(p.contains("cpu_seconds"));
    EXPECT_FALSE(p.contains("seconds"));
  }
  // In a terminal each recording has its progress bar, and the tally ends it.
  if (access("/usr/bin/script", X_OK) == 0) {
    // script runs the command on a pseudo-terminal, so the program sees a terminal on its output.
    // Its -e option passes on the program's exit status, which the check for 2 needs, and the
    // session log goes to /dev/null.
    tw_run_result t =
        tw_run_program("/usr/bin/script",
                       {"-qec",
                        std::string(TW_RESCUE_BINARY_PATH) +
                            " --each --force --passes freq -o sets good.wav junk.wav st.wav",
                        "/dev/null"},
                       dir.path());
    EXPECT_EQ(t.status, 2);
    for (const char* bar : {"runs  good.wav", "runs  st.wav (left)", "runs  st.wav (right)"})
      EXPECT_NE(t.out.find(bar), std::string::npos) << bar << "\n" << t.out;
    EXPECT_NE(t.out.find("Total: 3 recordings: 2 complete, 0 incomplete, 1 unusable."),
              std::string::npos)
        << t.out;
  }
  // Quiet: no tally, the worst status still.
  tw_run_result q =
      rescue({"--each", "-q", "--force", "--passes", "freq", "-o", "sets/", "good.wav", "junk.wav"},
             dir.path());
  EXPECT_EQ(q.status, 2);
  EXPECT_EQ(q.out, "");
}

TEST(RescueCommand, CastoolPlaysTheUefBackToTheSameBlocks) {
  if (access("/usr/bin/castool", X_OK) != 0)
    GTEST_SKIP() << "castool (mame-tools) is not installed";
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("t.wav")), 0);
  ASSERT_EQ(rescue({"t.wav", "--passes", "freq"}, dir.path()).status, 0);
  // Both images are played back, and both are compared with the data of t.uef, so the CSW is
  // checked against the UEF as well.
  for (const char* image : {"t.uef", "t.csw"}) {
    ASSERT_EQ(tw_run_program("/usr/bin/castool", {"convert", "bbc", image, "back.wav"}, dir.path())
                  .status,
              0);
    // castool plays at 4800 Hz; each sample held ten times is the same
    // square wave at 48000 Hz.
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.file("back.wav").c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    // The buffer has room for frames times channels values, because sf_readf_float counts in
    // frames and not in single samples.
    std::vector<float> x(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    std::vector<float> up;
    // Stepping by the channel count takes the first channel only. The recording is brought up to
    // 48000 Hz because 4800 Hz is below the 8 kHz from which the command takes recordings.
    for (size_t i = 0; i < x.size(); i += static_cast<size_t>(info.channels))
      up.insert(up.end(), 10, 0.5f * x[i]);
    ASSERT_EQ(tw_tapegen_encode_file(up, 1, info.samplerate * 10, tw_tape_format::wav16,
                                     dir.file("back48.wav")),
              0);
    // The second image writes over back48.uef from the first, hence --force.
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
  // 1100 bytes make five blocks, four of 256 and one of 76, so the bursts on blocks 3 and 4 leave
  // three blocks untouched.
  for (int i = 0; i < 1100; ++i) f.data.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
  const std::vector<std::vector<uint8_t>> truth = tw_tapegen_cassette_blocks(f);
  ASSERT_EQ(truth.size(), 5u);
  tw_tape_spec spec;
  tw_cassette_opts o;
  o.first_leader = 1.0;
  spec.noise = 0.02;
  spec.lowpass_hz = 3000;
  spec.segments = tw_tapegen_cassette({f}, o);
  // The marks are taken before any burst is added, and serve every shift below.
  tw_tape_marks marks;
  tw_tapegen_render(spec, &marks);
  // The offset of the flags byte within a block: sync 1, name, terminator 1, then load 4, exec 4,
  // number 2 and length 2. For GAME that is 1 + 4 + 1 + 12 = 18.
  const size_t flags_at = 1 + f.name.size() + 1 + 12;
  tw_test_tmpdir dir;
  // The shifts are in bits of 1200 baud, so -4 starts the burst about 3.3 ms before the flags byte
  // and 6 starts it 5 ms after that byte begins. This moves the damage across the byte and its
  // neighbours.
  for (double shift_bits : {-4.0, 0.0, 3.0, 6.0}) {
    SCOPED_TRACE(shift_bits);
    // Without this the bursts of the earlier shifts would pile up on the tape.
    spec.wear.bursts_s.clear();
    size_t first = 0;
    // first is the index of block k's first byte among all the recorded bytes; the step adds the
    // size of block k before k moves on. Blocks 0 to 3 are 283 bytes each, so the flags hit are at
    // 3 * 283 + 18 = 867 and 4 * 283 + 18 = 1150.
    for (size_t k = 0; k < truth.size(); first += truth[k].size(), ++k)
      if (k + 2 >= truth.size())
        spec.wear.bursts_s.push_back((static_cast<double>(marks.byte_start[first + flags_at]) +
                                      shift_bits * spec.rate / 1200.0) /
                                     spec.rate);
    ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("t.wav")), 0);
    tw_run_result r = rescue({"t.wav", "--force", "--no-csw"}, dir.path());
    // Losing the damaged blocks is allowed, so the status may be 0 or 1, but not 2.
    ASSERT_TRUE(r.exited && r.status <= 1) << r.out << r.err;
    const std::string u = uef_data(dir.file("t.uef"));
    std::vector<int> numbers;
    for (size_t p = 0; p < u.size();) {
      const auto* b = reinterpret_cast<const uint8_t*>(u.data() + p);
      const tw_tape_header_t h = tw_tape_parse_header(b, u.size() - p);
      // The header must be good before its fields are used: number picks the true block and
      // total() moves p to the next one. A bad header would leave the walk with no place to go on
      // from.
      ASSERT_TRUE(h.good()) << "at byte " << p;
      ASSERT_LT(h.number, truth.size());
      const tw_tape_header_t t =
          tw_tape_parse_header(truth[h.number].data(), truth[h.number].size());
      EXPECT_EQ(h.name, t.name);
      EXPECT_EQ(h.load, t.load);
      EXPECT_EQ(h.exec, t.exec);
      EXPECT_EQ(h.length, t.length) << "block " << h.number;
      EXPECT_EQ(h.flags, t.flags) << "block " << h.number;
      EXPECT_EQ(h.next_file, t.next_file);
      // Compares the whole block, CRCs included. The field checks above it show which field
      // differs when this fails.
      EXPECT_EQ(std::vector<uint8_t>(b, b + h.total()), truth[h.number]) << "block " << h.number;
      numbers.push_back(h.number);
      p += h.total();
    }
    // Sorted with no equal neighbours means strictly rising: a block may be left out, but not
    // repeated or moved.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
    // Blocks 0 to 2 carry no burst and must all be there.
    EXPECT_GE(numbers.size(), 3u) << r.out;
    // One file: no second one made of a block with a moved flag.
    EXPECT_EQ(
        std::regex_search(
            r.out,
            std::regex("\\n\\S.*(complete|INCOMPLETE).*\\n(.|\\n)*\\n\\S.*(complete|INCOMPLETE)")),
        false)
        << r.out;
    // Status 0 must go with all five blocks written, and a missing block with another status.
    EXPECT_EQ(r.status == 0, numbers.size() == truth.size()) << r.out;
  }
}

}  // namespace

namespace {

// Runs the command inside the test process, so that the write and allocation failures set up by
// the tests reach it. The working directory stays that of the test, so callers pass full paths. If
// said is given, it receives what the program writes as errors.
int rescue_in_process(std::vector<std::string> args, std::string* said = nullptr) {
  args.insert(args.begin(), "tarnwick-rescue");
  std::vector<char*> argv;
  // The pointers are taken after the program name is inserted, because the insertion moves the
  // strings. args is a copy, and it stays alive until tr_main returns.
  for (std::string& a : args) argv.push_back(a.data());
  std::string out, err;
  tw_console_thread_sink(&out, said ? said : &err);
  const int rc = tr_main(static_cast<int>(argv.size()), argv.data());
  // The sink points at strings local to this function, so it must be taken away before they go.
  tw_console_thread_sink(nullptr);
  return rc;
}

// The outputs are replaced as a set: a write failing at any step (each
// file's write and close in turn) leaves every earlier file old.
TEST(RescueOutputs, AFailedWriteLeavesTheWholeEarlierSet) {
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("t.wav")), 0);
  const char* outs[] = {"t.uef", "t.csw", "t.json", "t.html"};
  const std::vector<std::string> args = {dir.file("t.wav"),  "-o",      dir.file("t"), "--html",
                                         dir.file("t.html"), "--force", "--passes",    "freq",
                                         "--jobs",           "1"};
  // Four outputs with a write and a close each make eight steps. Another output added to the set
  // means raising this limit and the count of entries below.
  for (int step = 1; step <= 8; ++step) {
    for (const char* o : outs) std::ofstream(dir.file(o)) << "old";
    tw_write_fail_at(step);
    const int rc = rescue_in_process(args);
    // The failure is switched off before the checks, and before the next round writes its old
    // files.
    tw_write_fail_at(0);
    EXPECT_EQ(rc, 2) << step;
    for (const char* o : outs) EXPECT_EQ(slurp(dir.file(o)), "old") << "step " << step << ": " << o;
    const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                                       std::filesystem::directory_iterator());
    // Five entries are the recording and its four outputs.
    EXPECT_EQ(entries, 5) << "a temporary was left at step " << step;
  }
  // With no failure set, the same arguments replace all four files, which shows that the old
  // contents above were kept because of the failure.
  ASSERT_EQ(rescue_in_process(args), 0);
  for (const char* o : outs) EXPECT_NE(slurp(dir.file(o)), "old") << o;
}

TEST(RescueOutputs, AllocationFailuresLeaveEveryFileWholeOrOld) {
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("t.wav")), 0);
  const std::vector<std::string> args = {dir.file("t.wav"), "-o",   dir.file("t"), "--force",
                                         "--passes",        "freq", "--jobs",      "1"};
  // This run gives the reference outputs. It also takes any one-time allocations out of the way,
  // so that the count of the next run fits the repeated runs below.
  ASSERT_EQ(rescue_in_process(args), 0);
  const std::string uef = slurp(dir.file("t.uef")), csw = slurp(dir.file("t.csw"));
  tw_alloc_reset_calls();
  ASSERT_EQ(rescue_in_process(args), 0);
  const long long calls = tw_alloc_calls();
  ASSERT_GT(calls, 10);
  // Samples the allocations instead of failing each one. With 400 calls the step is 1 + 10 = 11,
  // which gives 37 runs; with fewer than 40 the step is 1 and each is tried.
  for (long long n = 1; n <= calls; n += 1 + calls / 40) {
    for (const char* o : {"t.uef", "t.csw", "t.json"}) std::ofstream(dir.file(o)) << "old";
    tw_alloc_fail_at(n);
    const int rc = rescue_in_process(args);
    tw_alloc_fail_at(0);
    EXPECT_TRUE(rc >= 0 && rc <= 2) << n;
    const std::string u = slurp(dir.file("t.uef")), c = slurp(dir.file("t.csw")),
                      j = slurp(dir.file("t.json"));
    EXPECT_TRUE(u == "old" || u == uef) << "allocation " << n;
    EXPECT_TRUE(c == "old" || c == csw) << "allocation " << n;
    // The report holds timings that change from run to run, so it is checked for its summary and
    // not against a saved copy. Each file is judged alone here: a mixture of old and new files
    // passes unless the run returns 0.
    EXPECT_TRUE(j == "old" || j.find("\"summary\"") != std::string::npos) << "allocation " << n;
    // A run that says the tape came back whole wrote every file it was asked for.
    if (rc == 0) {
      EXPECT_TRUE(u == uef && c == csw && j != "old") << "allocation " << n;
    }
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      entries += e.is_regular_file();
    EXPECT_EQ(entries, 4) << "a temporary was left after allocation "
                          << n;  // t.wav, .uef, .csw, .json
  }
}

// Memory that runs short while the recordings of a batch run side by side
// costs no recording: the one that ran short runs again on its own.
TEST(RescueCommand, ABatchRunsARecordingThatRanShortOfMemoryAgainAlone) {
  tw_test_tmpdir dir;
  ASSERT_EQ(tw_tapegen_write_file(three_block_tape(), dir.file("a.wav")), 0);
  // The copy is a file of its own, so the batch has two recordings to run side by side under
  // --jobs 2.
  std::filesystem::copy_file(dir.file("a.wav"), dir.file("b.wav"));
  const std::vector<std::string> args = {"--each", "-q",  "--force",       "--passes",
                                         "freq",   "-o",  dir.path() + "/", "--jobs",
                                         "2",      dir.file("a.wav"),  dir.file("b.wav")};
  tw_alloc_reset_calls();
  ASSERT_EQ(rescue_in_process(args), 0);
  const long long calls = tw_alloc_calls();
  ASSERT_GT(calls, 10);
  // The step keeps this to about a dozen runs: 400 calls give a step of 34 and 12 runs.
  for (long long n = 1; n <= calls; n += 1 + calls / 12) {
    tw_alloc_fail_at(n);
    std::string err;
    const int rc = rescue_in_process(args, &err);
    tw_alloc_fail_at(0);
    // Status 0 is required each time, where the single recording above may also end with 1 or 2.
    EXPECT_EQ(rc, 0) << "allocation " << n << " of " << calls << ": " << err;
  }
}

}  // namespace
