// Every allocation of a whole run fails once, in turn: the run must end
// with code 24 and a documented out-of-memory message, give back every
// block and stream, and leave no output half-written (outputs are either
// absent or complete; inspection files hold a prefix of their full
// content).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "reliability/reliability.h"
#include "support/tmpdir.h"

namespace fs = std::filesystem;

namespace {

struct alloc_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> outputs;  // relative to the run directory
};

void PrintTo(const alloc_case& c, std::ostream* os) { *os << c.name; }

// The two cycle-times writers whose failure the run carries on after: the
// next span's call then covers the skipped stretch too, so their files
// are complete in length but not a prefix of the full content.
bool carries_on_after_failure(const std::string& name) {
  return name == "cycle_times.wav" || name == "pll_cycle_times_pre_inserts.wav";
}

std::vector<short> wav_samples(const std::string& path, std::string* err) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) {
    *err = path + ": " + sf_strerror(nullptr);
    return {};
  }
  std::vector<short> v(static_cast<size_t>(info.frames));
  if (sf_readf_short(sf, v.data(), info.frames) != info.frames) *err = path + ": short read";
  sf_close(sf);
  return v;
}

std::map<std::string, std::vector<short>> inspection_files(const std::string& dir,
                                                           std::string* err) {
  std::map<std::string, std::vector<short>> m;
  if (!fs::exists(dir)) return m;
  for (const auto& e : fs::directory_iterator(dir)) {
    m[e.path().filename().string()] = wav_samples(e.path().string(), err);
  }
  return m;
}

void clear_outputs(const std::string& dir, const alloc_case& c) {
  for (const std::string& o : c.outputs) fs::remove(dir + "/" + o);
  if (fs::exists(dir + "/insp")) {
    for (const auto& e : fs::directory_iterator(dir + "/insp")) fs::remove(e.path());
  }
}

std::string tail(const std::string& s) {
  return s.size() > 600 ? "..." + s.substr(s.size() - 600) : s;
}

class AllocFailure : public ::testing::TestWithParam<alloc_case> {};

TEST_P(AllocFailure, EveryAllocationFailsCleanly) {
  const alloc_case& c = GetParam();
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  fs::create_directory(d.file("insp"));

  // The reference run: what complete outputs look like, and how many
  // allocations there are to fail.
  rel_run_result ref = rel_run(d.path(), c.args);
  ASSERT_EQ(ref.rc, 0) << ref.out;
  ASSERT_EQ(ref.leaked, 0);
  ASSERT_EQ(ref.fds_leaked, 0);
  ASSERT_GT(ref.allocs, 10);
  std::map<std::string, std::string> ref_out;
  for (const std::string& o : c.outputs) {
    ASSERT_TRUE(tw_test_exists(d.file(o))) << o;
    ref_out[o] = tw_test_read(d.file(o));
  }
  std::string err;
  const auto ref_insp = inspection_files(d.file("insp"), &err);
  ASSERT_EQ(err, "");

  std::map<std::string, int> seen;  // message -> allocations that printed it
  for (long long n = 1; n <= ref.allocs; ++n) {
    clear_outputs(d.path(), c);
    tw_alloc_fail_at(n);
    rel_run_result r = rel_run(d.path(), c.args);
    tw_alloc_fail_at(0);
    const std::string where = std::string(c.name) + ", allocation " + std::to_string(n) + " of " +
                              std::to_string(ref.allocs) + ":\n" + tail(r.out);

    // zlib's blocks are allocated by its init call, whose failure is code
    // 29 without a message, right after the caller's compressing line
    // (FREXOZ still prints the size, 0).
    if (r.rc == 29) {
      static const std::regex end(
          "(\nCompressing FREXO: [0-9]+ -> 0 bytes\\.\n|\nCompressing CSW body: [0-9]+ -> )E: "
          "Error code #29\\.\n$");
      ASSERT_TRUE(std::regex_search(r.out, end)) << where;
      ++seen["zlib init (code 29)"];
      ASSERT_EQ(r.leaked, 0) << "blocks not freed; " << where;
      ASSERT_EQ(r.fds_leaked, 0) << "streams left open; " << where;
      continue;
    }
    ASSERT_EQ(r.rc, 24) << where;
    // One failed allocation, one message: the documented one of its site.
    std::string found;
    int printed = 0;
    for (const std::string& m : rel_oom_messages()) {
      for (size_t p = r.out.find(m); p != std::string::npos; p = r.out.find(m, p + 1)) {
        found = m;
        ++printed;
      }
    }
    ASSERT_NE(found, "") << "no documented out-of-memory message; " << where;
    ASSERT_EQ(printed, 1) << "more than one out-of-memory message; " << where;
    ++seen[found];
    const bool in_arg_copies = found == "E: Out of memory copying command-line arguments.\n";
    const std::string end = in_arg_copies ? found : "E: Error code #24.\n";
    ASSERT_TRUE(r.out.size() >= end.size() &&
                r.out.compare(r.out.size() - end.size(), end.size(), end) == 0)
        << where;
    ASSERT_EQ(r.leaked, 0) << "blocks not freed; " << where;
    ASSERT_EQ(r.fds_leaked, 0) << "streams left open; " << where;

    for (const std::string& o : c.outputs) {
      if (tw_test_exists(d.file(o))) {
        ASSERT_TRUE(tw_test_read(d.file(o)) == ref_out[o]) << o << " incomplete; " << where;
      }
    }
    const auto insp = inspection_files(d.file("insp"), &err);
    ASSERT_EQ(err, "") << where;
    for (const auto& [name, samples] : insp) {
      auto it = ref_insp.find(name);
      ASSERT_TRUE(it != ref_insp.end()) << name << " not written by the full run; " << where;
      ASSERT_LE(samples.size(), it->second.size()) << name << "; " << where;
      if (carries_on_after_failure(name)) continue;
      ASSERT_TRUE(std::equal(samples.begin(), samples.end(), it->second.begin()))
          << name << " is not a prefix of its full content; " << where;
    }
  }
  std::string summary;
  for (const auto& [m, k] : seen) {
    std::string shown;
    for (char ch : m) shown += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    summary += "  " + std::to_string(k) + " x \"" + shown + "\"\n";
  }
  std::printf("%s: %lld allocations\n%s", c.name, ref.allocs, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AllocFailure,
    ::testing::Values(
        alloc_case{"default", {"tape.wav"}, {"tw.frexo"}},
        alloc_case{"pll", {"-s", "pll", "tape.wav"}, {"tw.frexo"}},
        alloc_case{"pll_inspect", {"-s", "pll", "--inspect-dir", "insp", "tape.wav"}, {"tw.frexo"}},
        alloc_case{"walk_all_outputs",
                   {"-s", "walk", "-f", "-t", "a.frexo", "-z", "a.frexoz", "-o", "a.csw",
                    "--inspect-dir", "insp", "tape.wav"},
                   {"a.frexo", "a.frexoz", "a.csw"}}),
    [](const ::testing::TestParamInfo<alloc_case>& i) { return std::string(i.param.name); });

}  // namespace
