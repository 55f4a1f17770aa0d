// Runs killed part-way (SIGKILL, as the out-of-memory killer or a power
// cut would end them): no output appears under its final name unless it
// is complete, an earlier file of that name stays byte for byte as it
// was, and the temporaries a killed run leaves are clearly named and gone
// once a later run has written the same outputs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "files/safe_write.h"
#include "reliability/reliability.h"
#include "support/tmpdir.h"

namespace fs = std::filesystem;

namespace {

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

struct program {
  const char* label;
  std::string binary;
  std::vector<std::string> args;     // replacing existing outputs
  std::vector<std::string> inputs;   // files the run reads (in the directory)
  std::vector<std::string> outputs;  // files it writes
};

// `inputs` are copied from `from` into a fresh directory; the program is
// run once whole, then killed at moments spread over that run's length,
// half of the times over earlier files of the outputs' names.
void check_killed_runs(const program& p, const std::string& from) {
  SCOPED_TRACE(p.label);
  tw_test_tmpdir d;
  for (const std::string& in : p.inputs) fs::copy_file(from + "/" + in, d.file(in));

  const rel_child_result whole = rel_spawn(p.binary, p.args, d.path());
  ASSERT_TRUE(whole.exited) << whole.err;
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  // Kill moments are spread over the shorter of two whole runs, as the
  // machine may be busy.
  const double seconds = std::min(whole.seconds, rel_spawn(p.binary, p.args, d.path()).seconds);
  std::vector<std::string> complete;
  for (const std::string& o : p.outputs) {
    ASSERT_TRUE(fs::exists(d.file(o))) << o;
    complete.push_back(rel_comparable(o, tw_test_read(d.file(o))));
  }
  const std::set<std::string> known = [&] {
    std::set<std::string> s(p.inputs.begin(), p.inputs.end());
    s.insert(p.outputs.begin(), p.outputs.end());
    return s;
  }();

  const double fractions[] = {0.1, 0.25, 0.45, 0.65, 0.85, 0.97};
  int killed = 0;
  for (size_t k = 0; k < std::size(fractions); ++k) {
    SCOPED_TRACE("killed at " + std::to_string(fractions[k]) + " of the run");
    const bool over_earlier = k % 2 == 1;
    for (const std::string& o : p.outputs) {
      fs::remove(d.file(o));
      if (over_earlier) put(d.file(o), "earlier " + o + "\n");
    }
    const rel_child_result r = rel_spawn(p.binary, p.args, d.path(), fractions[k] * seconds);
    killed += r.killed;
    if (!r.killed) {
      EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    }
    for (size_t i = 0; i < p.outputs.size(); ++i) {
      const std::string& o = p.outputs[i];
      if (!fs::exists(d.file(o))) {
        EXPECT_FALSE(over_earlier) << o << ": the earlier file is gone";
        EXPECT_TRUE(r.killed) << o << ": missing after a whole run";
        continue;
      }
      const std::string now = tw_test_read(d.file(o));
      if (over_earlier && now == "earlier " + o + "\n") continue;
      EXPECT_EQ(rel_comparable(o, now), complete[i])
          << o << ": neither the earlier file nor complete";
    }
    // Anything else in the directory is a temporary, named as one.
    for (const auto& e : fs::directory_iterator(d.path())) {
      const std::string n = e.path().filename().string();
      if (known.count(n)) continue;
      EXPECT_TRUE(n[0] == '.' && has(n, TW_SAFE_TEMP_MARK)) << "stray file " << n;
    }
  }
  // Late kills may miss a fast run; most must land.
  EXPECT_GE(killed, 2);

  // A later whole run leaves the complete outputs and no temporary, also
  // none of those planted as a killed run with another process id leaves them.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  for (const std::string& o : p.outputs)
    put(d.file("." + o + TW_SAFE_TEMP_MARK + std::to_string(gone)), "half of " + o);
  const rel_child_result again = rel_spawn(p.binary, p.args, d.path());
  EXPECT_TRUE(again.exited && again.status == 0) << again.out << again.err;
  for (size_t i = 0; i < p.outputs.size(); ++i)
    EXPECT_EQ(rel_comparable(p.outputs[i], tw_test_read(d.file(p.outputs[i]))), complete[i])
        << p.outputs[i];
  for (const auto& e : fs::directory_iterator(d.path()))
    EXPECT_TRUE(known.count(e.path().filename().string()))
        << "left behind: " << e.path().filename();
}

TEST(CrashSafety, KilledRunsLeaveWholeOrEarlierFilesOnly) {
  tw_test_tmpdir src;
  rel_write_long_tape(src.file("tape.wav"));
  // tarnwick-blocks reads the tape image tarnwick writes.
  const rel_child_result image =
      rel_spawn(rel_tarnwick_binary(), {"-q", "-t", "tape.frexo", "tape.wav"}, src.path());
  ASSERT_TRUE(image.exited && image.status == 0) << image.out << image.err;

  const program programs[] = {
      {"tarnwick",
       rel_tarnwick_binary(),
       {"-q", "-!", "-t", "out.frexo", "-z", "out.frexoz", "-o", "out.csw", "tape.wav"},
       {"tape.wav"},
       {"out.frexo", "out.frexoz", "out.csw"}},
      {"tarnwick-blocks",
       rel_blocks_binary(),
       {"-!", "--uef", "out.uef", "--csw", "out.csw", "--html", "out.html", "tape.frexo"},
       {"tape.frexo"},
       {"out.uef", "out.csw", "out.html"}},
      {"tarnwick-rescue",
       rel_rescue_binary(),
       {"--force", "--quiet", "--passes", "freq", "--frexo", "-o", "out", "tape.wav"},
       {"tape.wav"},
       {"out.uef", "out.csw", "out.frexo", "out.json"}},
  };
  for (const program& p : programs) check_killed_runs(p, src.path());
}

}  // namespace
