// The tarnwick-blocks command: exit status, report, JSON, output files,
// and the fuse tools accepting the re-timed CSW.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/version.h"
#include "support/csw_reader.h"
#include "support/run_binary.h"
#include "support/tape_fixtures.h"

namespace {

// Runs the built program as a child process and checks what a caller of the command would see:
// exit status, the two output streams and the files it leaves. The fixture first writes a good
// image, a damaged one and a file of junk into a temporary directory. The tests then pass that
// directory to the run, so the short file names in arguments and messages resolve there. JSON
// output goes through two readers: a small syntax checker judges the raw text, then nlohmann::json
// supplies the values to compare.
tw_run_result blocks(const std::vector<std::string>& args, const std::string& dir = "") {
  return tw_run_program(TW_BLOCKS_BINARY_PATH, args, dir);
}

// True for anything stat can reach, a directory included; every stat failure counts as absent.
bool exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// A small strict JSON syntax check: the --json output must load in any
// script's JSON parser.
class json_check {
 public:
  // Keeps a reference, not a copy, so the string must outlive the checker. The scan position is
  // not reset either, so one object serves for one call of ok().
  explicit json_check(const std::string& s) : s_(s) {}
  // One value must use up the whole text. Output such as a complete object followed by a stray
  // message line fails here, because i_ stops before the end.
  bool ok() {
    ws();
    if (!value()) return false;
    ws();
    return i_ == s_.size();
  }

 private:
  void ws() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_])) ++i_;
  }
  // Moves i_ only on a full match, so callers can try one word after another without going back.
  // At the end of the text compare sees an empty piece and reports a mismatch.
  bool lit(const char* w) {
    size_t n = std::strlen(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  // Works on raw bytes: bytes from 0x80 up pass unexamined, so this does not check UTF-8. The cast
  // to unsigned keeps those bytes from looking negative and failing the control character test
  // below.
  bool string() {
    if (!lit("\"")) return false;
    while (i_ < s_.size() && s_[i_] != '"') {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c < 32) return false;
      // Both escape branches leave i_ on the last character of the escape, and the shared
      // increment at the end of the loop steps past it.
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
        if (s_[i_] == 'u') {
          for (int k = 1; k <= 4; ++k)
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k])))
              return false;
          i_ += 4;
        } else if (!std::strchr("\"\\/bfnrt", s_[i_])) {
          return false;
        }
      }
      ++i_;
    }
    return lit("\"");
  }
  // Succeeds if it moved at all. A character that starts no JSON value ends up here, moves nothing
  // and so fails the whole check.
  bool number() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.'))
      ++i_;
    return i_ > start;
  }
  // Recursive descent: the first character picks the kind, and success leaves i_ just behind the
  // value. Objects and arrays call back into this method for their members.
  bool value() {
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      ws();
      // The empty object needs its own test because the loop below demands a key. The same demand
      // rejects a trailing comma: after the comma in {"a":1,} string() meets the brace and fails.
      if (lit("}")) return true;
      do {
        ws();
        if (!string()) return false;
        ws();
        if (!lit(":") || !value()) return false;
        ws();
      } while (lit(","));
      return lit("}");
    }
    if (c == '[') {
      ++i_;
      ws();
      // As with objects, an empty array is settled before the loop, which insists on a value after
      // the bracket and after every comma.
      if (lit("]")) return true;
      do {
        if (!value()) return false;
        ws();
      } while (lit(","));
      return lit("]");
    }
    if (c == '"') return string();
    if (lit("true") || lit("false") || lit("null")) return true;
    return number();
  }
  const std::string& s_;
  size_t i_ = 0;
};

class BlocksCommand : public ::testing::Test {
 protected:
  // Runs before each test, so each one starts from fresh files. The good image must be written
  // before the flip below, since both images come from the same tape object.
  void SetUp() override {
    test_tape t;
    t.files(test_files());
    ASSERT_EQ(t.write_frexo(dir.file("good.frexo"), false), 0);
    // One atom flipped in the data of the first block of "PROG".
    for (tw_span_t& s : t.spans)
      if (s.type == TW_SPAN_DATA) {
        // XOR with '0' ^ '1', which is 1, turns either character into the other. At 20 atoms to a
        // byte, index 803 lies 40 bytes into the span, behind the header, so the header CRC still
        // passes and the data CRC does not.
        s.atoms[20 * 40 + 3].value ^= '0' ^ '1';
        break;
      }
    ASSERT_EQ(t.write_frexo(dir.file("bad.frexo"), false), 0);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before any
    // command runs. This file also serves as the existing output file in the overwrite cases.
    std::ofstream(dir.file("junk.bin")) << "\x01\x02 this is no tape \xff";
  }
  tw_test_tmpdir dir;
};

// A report goes to standard output, an error to standard error alone
// (status 2 and nothing on standard output, so a report file never holds
// a message), in JSON mode too.
TEST_F(BlocksCommand, ExitStatusAndMessages) {
  struct row {
    std::vector<std::string> args;
    int status;
    // A piece of the expected output, not the whole of it. It is looked for in standard error when
    // the status is 2, otherwise in standard output.
    const char* text;
  };
  // All rows run in one directory, in order, so a refused command that left a file behind could
  // disturb a later row. In the bad.frexo row the byte count covers good blocks only: 256 + 88 =
  // 344, without the 256 bytes of block 0.
  const row rows[] = {
      {{"-h"}, 0, "Usage:"},
      {{"--help"}, 0, "Examples:\n  tarnwick-blocks tape.frexo "},
      {{"--help"}, 0, "  -!, --force      replace existing output files\n"},
      {{"--version"}, 0, TW_VERSION_TEXT},
      {{"--version", "--json"}, 0, " (tarnwick-blocks)\n"},
      {{"good.frexo"}, 0, "Summary: 5 blocks, 5 good, 0 bad, 0 missing; 3 files, 3 complete.\n"},
      {{"--", "good.frexo"}, 0, "Summary: 5 blocks, 5 good"},
      {{"bad.frexo"},
       1,
       "File \"PROG\": 3 blocks, 344 bytes, load 00001900, exec 00008023: incomplete (bad 0)\n"},
      {{}, 2, "tarnwick-blocks: no input file given"},
      {{"good.frexo", "bad.frexo"}, 2, "tarnwick-blocks: more than one input file"},
      {{"--frobnicate", "good.frexo"}, 2, "tarnwick-blocks: unknown option --frobnicate"},
      {{"--", "--json"}, 2, "tarnwick-blocks: --json: No such file or directory\n"},
      {{"nothere.frexo"}, 2, "tarnwick-blocks: nothere.frexo: No such file or directory\n"},
      {{"."}, 2, "tarnwick-blocks: .: is a directory"},
      {{"junk.bin"}, 2, "tarnwick-blocks: junk.bin: not a FREXO file"},
      {{"--json", "junk.bin"}, 2, "tarnwick-blocks: junk.bin: not a FREXO file"},
      {{"good.frexo", "--uef"}, 2, "tarnwick-blocks: --uef needs a value (FILE)\n"},
      {{"good.frexo", "--uef", ""}, 2, "--uef needs a value (FILE), not an empty one\n"},
      {{"good.frexo", "--html", ""}, 2, "--html needs a value (FILE), not an empty one\n"},
      {{"--json", "--json", "good.frexo"}, 2, "tarnwick-blocks: --json is given more than once\n"},
      {{"good.frexo", "--csw", "a", "--csw", "b"}, 2, "--csw is given more than once\n"},
      {{"-!", "--force", "good.frexo"}, 2, "--force is given more than once\n"},
      {{"good.frexo", "--uef-good-only"}, 2, "tarnwick-blocks: --uef-good-only needs --uef"},
      {{"good.frexo", "--csw", "good.frexo"}, 2, "good.frexo: --csw names the input file"},
      {{"good.frexo", "--csw", "x", "--uef", "x"}, 2, ": --uef and --csw name the same file"},
      {{"good.frexo", "--uef", "junk.bin"}, 2, ": junk.bin: exists (use --force to overwrite)"},
      {{"good.frexo", "--uef", "nodir/x.uef"}, 2, ": nodir/x.uef: No such file"},
      {{"good.frexo", "--html", "good.frexo"}, 2, "good.frexo: --html names the input file"},
      {{"good.frexo", "--uef", "x", "--html", "x"}, 2, ": --uef and --html name the same file"},
      {{"good.frexo", "--html", "junk.bin"}, 2, ": junk.bin: exists (use --force to overwrite)"},
      {{"good.frexo", "--html", "."}, 2, ": .: is a directory"},
      {{"good.frexo", "--uef", "x\xFF.uef"}, 2, ": x\\xFF.uef: not a valid UTF-8 file name\n"},
  };
  for (const row& r : rows) {
    std::string shown;
    // The quotes make an empty argument visible in the failure trace, which matters for the rows
    // that pass "" as a file name.
    for (const std::string& a : r.args) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    tw_run_result run = blocks(r.args, dir.path());
    // The status means something only if the program ended by itself, so a crash stops the test
    // here.
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, r.status);
    if (r.status == 2) {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(r.text), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
      EXPECT_NE(run.out.find(r.text), std::string::npos) << run.out;
    }
  }
}

// A report that does not reach standard output whole is no success.
TEST_F(BlocksCommand, AReportLostOnAFullDeviceFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // One run for each report form. No output file is asked for, so --force has nothing to replace
  // and simply yields the text report.
  for (const char* mode : {"--json", "--force"}) {
    SCOPED_TRACE(mode);
    // The argument after the script becomes $0, which keeps the program's path out of the shell
    // text and its quoting. With exec the program takes the shell's place, so the status seen is
    // its own. Writes to /dev/full fail with "No space left on device".
    tw_run_result run =
        tw_run_program("/bin/sh",
                       {"-c", std::string("exec \"$0\" ") + mode + " good.frexo > /dev/full",
                        TW_BLOCKS_BINARY_PATH},
                       dir.path());
    // The image is good, so the lost output alone turns a status of 0 into 2.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("tarnwick-blocks: standard output: No space left on device\n"),
              std::string::npos)
        << run.err;
  }
}

// A cut or damaged image is reported up to the damage, which is named,
// with status 1; one that is no image at all is still refused.
TEST_F(BlocksCommand, DamagedImagesReportTheBlocksBeforeTheDamage) {
  test_tape t;
  t.files(test_files());
  ASSERT_EQ(t.write_frexo(dir.file("t.frexoz"), true), 0);
  ASSERT_EQ(t.write_csw(dir.file("t.csw")), 0);
  // Copies the leading part of a file, rounding the length down. An ASSERT inside the lambda
  // leaves only the lambda: the failure is recorded, but the test goes on.
  auto cut = [&](const std::string& from, const std::string& to, double part) {
    std::vector<uint8_t> bytes;
    std::string err;
    ASSERT_EQ(tw_tape_load_file(dir.file(from).c_str(), &bytes, &err), TW_OK);
    bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * part));
    std::ofstream(dir.file(to), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  cut("good.frexo", "cut.frexo", 0.5);
  cut("t.frexoz", "cut.frexoz", 0.5);
  cut("t.csw", "cut.csw", 0.5);
  {
    // The uncompressed image is text, so a keyword can be misspelt in place. This is the one case
    // with broken syntax; the others are cut short.
    std::ifstream in(dir.file("good.frexo"));
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    s.replace(s.find("\nleader ", s.find("\nend\n")), 9, "\nleeder ");  // after the first block
    std::ofstream(dir.file("hurt.frexo")) << s;
  }
  const struct {
    const char* file;
    const char* damage;
  } rows[] = {
      {"cut.frexo", "(truncated: the data span of line "},
      {"cut.frexoz", "(FREXOZ: compressed data is truncated)"},
      {"cut.csw", "(CSW body: compressed data is truncated)"},
      {"hurt.frexo", ": unexpected \"leeder"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    tw_run_result run = blocks({r.file}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out;
    // The first block lies before the damage in every image, so its row must appear complete, with
    // both CRCs ok.
    EXPECT_NE(run.out.find("   0.250  PROG            0     256  00001900  00008023  00            "
                           "   ok      ok\n"),
              std::string::npos)
        << run.out;
    size_t w = run.out.find("W: The image is damaged at ");
    EXPECT_NE(w, std::string::npos) << run.out;
    // Searching from w ties the reason to the warning instead of accepting it anywhere in the
    // report. If the warning was not found, w is npos and this search fails as well.
    EXPECT_NE(run.out.find(r.damage, w), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("; the blocks after that point are not read.\nSummary: "),
              std::string::npos);
    tw_run_result json = blocks({"--json", r.file}, dir.path());
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(json_check(json.out).ok()) << json.out;
    const nlohmann::json j = nlohmann::json::parse(json.out);
    // The first block starts at 0.25 s and was read whole, so the damage must lie later.
    EXPECT_GT(j["damage"]["time"].get<double>(), 0.25);
    std::string reason = r.damage;  // as in the text, without its brackets
    // Each end is tested separately because the rows differ: the cut.frexo text has only the
    // opening bracket, the two compressed ones have both, and the hurt.frexo text has none.
    if (reason.front() == '(') reason.erase(0, 1);
    if (reason.back() == ')') reason.pop_back();
    EXPECT_NE(j["damage"]["reason"].get<std::string>().find(reason), std::string::npos)
        << j["damage"];
    EXPECT_EQ(j["summary"]["status"], 1);
  }
  // Too little is left to recognise the image, so the command refuses it with 2 instead of
  // reporting damage with 1.
  cut("t.csw", "head.csw", 0.01);  // not even the whole header
  EXPECT_EQ(blocks({"head.csw"}, dir.path()).status, 2);
}

TEST_F(BlocksCommand, ReportNamesEveryBlock) {
  tw_run_result run = blocks({"bad.frexo"}, dir.path());
  EXPECT_EQ(run.status, 1);
  // Column widths are part of the expectation, so a change of spacing fails too. Block 0 should
  // have 256 data bytes and 2 CRC bytes, 258 in all, and one was lost to the flipped atom. E has
  // no data, so its data column shows a dash.
  const char* lines[] = {
      "Input: bad.frexo (FREXO, 44100 Hz, 9.66 s)\n",
      "    time  file        block  length  load      exec      flags            header  data\n",
      "   0.250  PROG            0     256  00001900  00008023  00               ok      BAD  "
      "short: 257 of 258 bytes with CRC\n",
      "   5.159  PROG            2      88  00001900  00008023  80 last          ok      ok\n",
      "   9.380  E               0       0  FFFF0E00  FFFF0E00  80 last          ok      -\n",
      "File \"DATA*\": 1 block, 40 bytes, load 00003000, exec 00003000: complete\n",
      "Summary: 5 blocks, 4 good, 1 bad, 0 missing; 3 files, 2 complete.\n",
  };
  for (const char* l : lines) EXPECT_NE(run.out.find(l), std::string::npos) << l << run.out;
}

// Addresses and flags are numbers, CRCs "ok", "bad" or "none", in the
// vocabulary tarnwick-rescue shares.
TEST_F(BlocksCommand, JsonIsValidAndCarriesTheReport) {
  tw_run_result run = blocks({"--json", "bad.frexo"}, dir.path());
  EXPECT_EQ(run.status, 1);
  ASSERT_TRUE(json_check(run.out).ok()) << run.out;
  const nlohmann::json j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["format"], "FREXO");
  EXPECT_EQ(j["rate"], 44100);
  ASSERT_EQ(j["blocks"].size(), 5u);
  const nlohmann::json& b0 = j["blocks"][0];
  // Only these keys are compared, so a block may carry others. The time is left out because it is
  // a fraction and needs the tolerance used below.
  const nlohmann::json want0 = {{"name", "PROG"}, {"number", 0},        {"length", 256},
                                {"load", 0x1900}, {"exec", 0x8023},     {"flags", 0},
                                {"next_file", 0}, {"header_crc", "ok"}, {"data_crc", "bad"},
                                {"slot", 0},      {"last", false},      {"truncated", true}};
  for (const auto& [key, value] : want0.items()) EXPECT_EQ(b0[key], value) << key;
  EXPECT_NEAR(b0["time"].get<double>(), 0.25, 1e-3);
  const nlohmann::json& e = j["blocks"][4];
  EXPECT_EQ(e["name"], "E");
  // Must be the unsigned value 4294905344; an address written as a negative 32-bit number would
  // not compare equal.
  EXPECT_EQ(e["load"], 0xFFFF0E00u);
  EXPECT_EQ(e["flags"], 0x80);
  EXPECT_EQ(e["data_crc"], "none");
  const nlohmann::json& data = j["files"][1];
  EXPECT_EQ(data["name"], "DATA*");
  EXPECT_EQ(data["load"], 0x3000);
  EXPECT_EQ(data["bytes"], 40);
  EXPECT_EQ(data["complete"], true);
  EXPECT_EQ(j["files"][0]["bad"], nlohmann::json::array({0}));
  // An empty array is required, which a null does not equal, so scripts can loop over the list
  // without a special case.
  EXPECT_EQ(j["files"][0]["missing"], nlohmann::json::array());
  // Compares the whole object, so an added key fails here as surely as a wrong count.
  EXPECT_EQ(j["summary"], (nlohmann::json{{"blocks", 5},
                                          {"good", 4},
                                          {"bad", 1},
                                          {"missing", 0},
                                          {"files", 3},
                                          {"complete", 2},
                                          {"status", 1}}));
}

// Tape names are bytes: the text report shows what is not printable ASCII
// as \xNN, JSON as \u00NN, and the JSON stays valid.
TEST_F(BlocksCommand, OddNamesAreShownSafely) {
  test_tape t;
  // The name holds five bytes: Q, a control character, a quote, a backslash and 0xE9. Together
  // they cover every kind of escape checked below.
  t.files({tw_tape_file{"Q\x01\"\\\xE9", 0, 0, {7}, 0}});
  ASSERT_EQ(t.write_frexo(dir.file("odd.frexo"), false), 0);
  tw_run_result text = blocks({"odd.frexo"}, dir.path());
  EXPECT_EQ(text.status, 0) << text.out;
  // The backslash comes out as \x5C although it is printable, so a backslash in the report always
  // starts an escape. The quote stays as it is.
  EXPECT_NE(text.out.find("File \"Q\\x01\"\\x5C\\xE9\": 1 block"), std::string::npos) << text.out;
  tw_run_result json = blocks({"--json", "odd.frexo"}, dir.path());
  EXPECT_TRUE(json_check(json.out).ok()) << json.out;
  EXPECT_NE(json.out.find("\"name\": \"Q\\u0001\\\"\\\\\\u00e9\""), std::string::npos) << json.out;
  // A file name that is not UTF-8 still makes valid JSON.
  const std::string odd = "bad\xFF\xFEname.frexo";
  // Renaming keeps the contents, so from here on the file name is odd as well as the tape name.
  ASSERT_EQ(rename(dir.file("odd.frexo").c_str(), dir.file(odd).c_str()), 0);
  tw_run_result named = blocks({"--json", odd}, dir.path());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(json_check(named.out).ok()) << named.out;
  EXPECT_EQ(nlohmann::json::parse(named.out)["input"], "bad\uFFFD\uFFFDname.frexo");
}

TEST_F(BlocksCommand, WritesImagesThatOtherToolsRead) {
  tw_run_result run = blocks({"good.frexo", "--uef", "t.uef", "--csw", "t.csw"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Wrote UEF file ("), std::string::npos);
  EXPECT_NE(run.out.find("Wrote CSW file ("), std::string::npos);
  // Not overwritten without -!, overwritten with it.
  EXPECT_EQ(blocks({"good.frexo", "--csw", "t.csw"}, dir.path()).status, 2);
  // The file from the first run is still there, so this run succeeds only because of -!.
  EXPECT_EQ(blocks({"good.frexo", "--csw", "t.csw", "-!"}, dir.path()).status, 0);
  // The re-timed CSW reads back to the same report.
  tw_run_result again = blocks({"t.csw"}, dir.path());
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Summary: 5 blocks, 5 good"), std::string::npos) << again.out;

  // The fuse tools know CSW (not UEF): tzxlist lists it, and tape2pulses
  // finds the pulse count of the header.
  if (!exists("/usr/bin/tzxlist") || !exists("/usr/bin/tape2pulses"))
    GTEST_SKIP() << "fuse-emulator-utils";
  tw_run_result list = tw_run_program("/usr/bin/tzxlist", {"t.csw"}, dir.path());
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_NE(list.out.find("RLE Pulse"), std::string::npos) << list.out;
  EXPECT_EQ(tw_run_program("/usr/bin/tape2pulses", {"t.csw", "pulses.txt"}, dir.path()).status, 0);
  std::ifstream in(dir.file("pulses.txt"));
  size_t lines = 0;
  // Counts one line per pulse, including a last line without a newline.
  for (std::string l; std::getline(in, l);) ++lines;
  tw_csw_file csw;
  std::string err;
  ASSERT_TRUE(tw_csw_read_file(dir.file("t.csw"), &csw, &err)) << err;
  // An outside tool's decoding must give as many pulses as the header claims, which checks the
  // header against the body without relying on the project's own reader for both.
  EXPECT_EQ(lines, csw.header_pulses);
}

}  // namespace

// The HTML report holds every block in its state, read back from the
// record embedded for its script; an old report is kept without -!.
TEST_F(BlocksCommand, HtmlReportCarriesEveryBlock) {
  tw_run_result run = blocks({"--html", "map.html", "bad.frexo"}, dir.path());
  EXPECT_EQ(run.status, 1) << run.out;
  // Binary mode keeps the bytes unchanged, so the size of the string can be compared with the byte
  // count that the command prints.
  std::ifstream in(dir.file("map.html"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  EXPECT_NE(
      run.out.find("Wrote HTML report (" + std::to_string(page.size()) + " bytes): map.html\n"),
      std::string::npos)
      << run.out;
  const std::string open = "<script type=\"application/json\" id=\"tape-data\">";
  size_t a = page.find(open);
  ASSERT_NE(a, std::string::npos);
  a += open.size();
  // The record ends at the first closing script tag after the opening one. A block or file name
  // containing that tag unescaped would cut the JSON short, here and in a browser.
  nlohmann::json d = nlohmann::json::parse(page.substr(a, page.find("</script>", a) - a));
  EXPECT_EQ(d["input_kind"], "FREXO tape image");
  EXPECT_TRUE(d["level"].is_null());
  EXPECT_EQ(d["recordings"][0], "bad.frexo");
  ASSERT_EQ(d["blocks"].size(), 5u);
  // Both lists are in tape order: the three blocks of PROG, then one each for DATA* and E. The
  // flipped atom affects only the first.
  const char* states[] = {"bad", "good", "good", "good", "good"};
  const char* names[] = {"PROG", "PROG", "PROG", "DATA*", "E"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d["blocks"][i]["state"], states[i]) << i;
    EXPECT_EQ(d["blocks"][i]["name"], names[i]) << i;
  }
  EXPECT_NEAR(d["blocks"][0]["time"].get<double>(), 0.25, 1e-3);
  EXPECT_NE(page.find("5 blocks: 4 good, 0 repaired, 1 bad, 0 missing; 3 files, 2 complete"),
            std::string::npos);

  tw_run_result again = blocks({"--json", "--html", "map.html", "good.frexo"}, dir.path());
  EXPECT_EQ(again.status, 2);
  // The existing file is noticed before any report goes out, so even JSON mode leaves standard
  // output empty.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "tarnwick-blocks: map.html: exists (use --force to overwrite)\n");
  std::ifstream kept(dir.file("map.html"), std::ios::binary);
  std::stringstream kept_text;
  kept_text << kept.rdbuf();
  EXPECT_EQ(kept_text.str(), page);
  tw_run_result forced = blocks({"--json", "-!", "--html", "map.html", "good.frexo"}, dir.path());
  EXPECT_EQ(forced.status, 0);
  EXPECT_TRUE(json_check(forced.out).ok()) << forced.out;
  // The "Wrote" lines belong to the text report; in JSON mode they must not be mixed into the
  // output.
  EXPECT_EQ(forced.out.find("Wrote"), std::string::npos);
}
