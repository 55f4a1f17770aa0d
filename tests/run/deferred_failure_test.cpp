// A failed atom-instant inspection file lets the run finish its outputs
// but must not let it report success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "apps/tarnwick/command_line.h"
#include "apps/tarnwick/paths.h"
#include "common/console.h"
#include "records/settings.h"
#include "run/process_main.h"
#include "support/e2e.h"
#include "support/frexo_reader.h"
#include "support/tmpdir.h"

namespace {

// Runs the whole command in-process instead of as a child process, because the blocking directory
// has to appear after tw_check_output_paths has passed and before tw_process_main starts.
void expect_outputs_then_failure(const std::vector<std::string>& options,
                                 const std::string& blocked) {
  SCOPED_TRACE(blocked);
  tw_test_tmpdir dir;
  tw_tape_spec spec;
  spec.segments = tw_tapegen_raw_blocks({tw_e2e_bytes(20, 3)}, tw_e2e_short_opts());
  ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("in.wav")), 0);
  const std::string insp = dir.file("insp");
  ASSERT_EQ(mkdir(insp.c_str(), 0755), 0);

  // The first inspection directory argument is created above, and the options of the case go in
  // before the input file, which stays last.
  std::vector<std::string> args = {"tarnwick",      "-q", "-t", dir.file("out.frexo"),
                                   "--inspect-dir", insp};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(dir.file("in.wav"));
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not grow or be reassigned while
  // argv is in use.
  for (std::string& a : args) argv.push_back(a.data());
  const int argc = static_cast<int>(argv.size());

  tw_cli_t s = {};
  tw_console_capture_begin();
  ASSERT_EQ(tw_cli(&s, argc, argv.data()), 0);
  ASSERT_EQ(tw_check_output_paths(&s), 0);
  // After the pre-run check, something takes the file's name.
  ASSERT_EQ(mkdir((insp + "/" + blocked).c_str(), 0755), 0);
  // A directory now sits under the name of the inspection file, so opening that name for writing
  // fails in the middle of the run.
  const int code = tw_process_main(&s, argc, argv.data());
  tw_cli_release(&s);
  const std::string out = tw_console_capture_end();

  EXPECT_NE(code, 0) << out;
  EXPECT_EQ(code, 11) << out;
  EXPECT_NE(out.find("Wrote FREXO file"), std::string::npos) << out;
  tw_frexo_file f;
  std::string err;
  // Parsing the tape image back shows that it was written out whole, which the printed message
  // alone would not.
  EXPECT_TRUE(tw_frexo_read_file(dir.file("out.frexo"), &f, &err)) << err;
  EXPECT_TRUE(tw_test_exists(insp + "/cycle_values.wav"));
}

}  // namespace

TEST(DecodeRunDeferred, FailedAtomInstantFileKeepsOutputsButFailsTheRun) {
  expect_outputs_then_failure({}, "cycle_times.wav");
  expect_outputs_then_failure({"-s", "pll"}, "pll_cycle_times_pre_inserts.wav");
}
