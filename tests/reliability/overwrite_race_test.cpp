// Without the overwrite switch, an output that another program makes
// after a run's checks is never replaced, in any of the three programs:
// the file appears right before the run's final rename (a seam of the
// write path), and the run refuses with the words of its overwrite check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/tarnwick-blocks/command_line.h"
#include "apps/tarnwick-rescue/program.h"
#include "common/console.h"
#include "files/safe_write.h"
#include "reliability/reliability.h"
#include "support/intruder.h"
#include "support/tmpdir.h"

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

int companion(int (*main_fn)(int, char**), const char* program, std::vector<std::string> args,
              std::string* err) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::string out;
  tw_console_thread_sink(&out, err);
  const int rc = main_fn(static_cast<int>(argv.size()), argv.data());
  tw_console_thread_sink(nullptr);
  return rc;
}

TEST(OverwriteRace, AnOutputMadeDuringTheRunIsNeverReplaced) {
  tw_test_tmpdir d;
  rel_write_cassette(d.file("tape.wav"));
  ASSERT_EQ(rel_run(d.path(), {"-q", "-t", "img.frexo", "tape.wav"}).rc, 0);
  ASSERT_EQ(mkdir(d.file("insp").c_str(), 0755), 0);

  struct row {
    const char* what;
    std::function<int(std::string*)> run;  // the run's code; what it said
    const char* taken;                     // the part of the name the intruder takes
    int rc;
    std::string said;
    std::vector<std::string> absent;  // outputs of the set that must not be there
  };
  auto tarnwick = [&](std::vector<std::string> args) {
    return [&d, args](std::string* said) {
      const rel_run_result r = rel_run(d.path(), args);
      *said = r.out;
      return r.rc;
    };
  };
  auto blocks = [&](std::vector<std::string> args) {
    return [args](std::string* said) {
      return companion(tw_blocks_main, "tarnwick-blocks", args, said);
    };
  };
  auto rescue = [&](std::vector<std::string> args) {
    return [args](std::string* said) { return companion(tr_main, "tarnwick-rescue", args, said); };
  };
  const std::vector<row> rows = {
      {"tarnwick's CSW",
       tarnwick({"-q", "-t", "o.frexo", "-o", "o.csw", "tape.wav"}),
       "o.csw",
       10,
       "E: Refusing to overwrite file \"o.csw\" (try -!).\n",
       {}},
      {"tarnwick's inspection file",
       tarnwick({"-q", "-t", "i.frexo", "--inspect-dir", "insp", "tape.wav"}),
       "insp/",
       11,
       "E: Refusing to overwrite file: insp/",
       {}},
      {"tarnwick-blocks' set",
       blocks({"--uef", d.file("b.uef"), "--csw", d.file("b.csw"), d.file("img.frexo")}),
       "b.csw",
       2,
       "tarnwick-blocks: " + d.file("b.csw") + ": exists (use --force to overwrite)\n",
       {"b.uef"}},
      {"tarnwick-rescue's set",
       rescue({"--quiet", "--passes", "freq", "-o", d.file("r"), d.file("tape.wav")}),
       "r.csw",
       2,
       "tarnwick-rescue: " + d.file("r.csw") + ": exists (use --force to replace it)\n",
       {"r.uef", "r.json"}},
  };
  for (const row& c : rows) {
    tw_test_intruder in{c.taken};
    const tw_safe_seams_t seams = in.seams();
    tw_safe_set_seams(&seams);
    std::string said;
    const int rc = c.run(&said);
    tw_safe_set_seams(nullptr);
    ASSERT_FALSE(in.took.empty()) << c.what << ": nothing was renamed\n" << said;
    EXPECT_EQ(rc, c.rc) << c.what << "\n" << said;
    EXPECT_TRUE(has(said, c.said)) << c.what << "\n" << said;
    // tarnwick runs in the folder, and names its files from there.
    const std::string took = in.took[0] == '/' ? in.took : d.file(in.took);
    EXPECT_EQ(tw_test_read(took), "theirs") << c.what;
    for (const std::string& a : c.absent)
      EXPECT_FALSE(tw_test_exists(d.file(a))) << c.what << ": " << a;
  }
  // No temporaries stay anywhere.
  for (const std::string& dir : {d.path(), d.file("insp")})
    for (const std::string& n : tw_test_names(dir))
      EXPECT_FALSE(has(n, TW_SAFE_TEMP_MARK)) << dir << "/" << n;
}

}  // namespace
