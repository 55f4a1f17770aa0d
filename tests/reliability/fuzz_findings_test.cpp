// Inputs found by fuzzing, each kept as the smallest recording that showed
// its fault; the runs must now succeed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reliability/reliability.h"
#include "support/tmpdir.h"

namespace fs = std::filesystem;

namespace {

struct finding {
  const char* file;  // in tests/reliability/data
  std::vector<std::string> options;
  const char* fault;
};

TEST(FuzzFindings, RunsSucceedWithoutInternalFailures) {
  const finding cases[] = {
      // 22050 Hz, walk sync: a long gap between two atoms where the rounded
      // interpolation step put the inserted atoms past the next one (the
      // run ended with code 5, "samples_remaining < 0").
      {"walk_long_gap_22050.wav", {"-s", "walk", "-p", "a"}, "walk interpolation overran a gap"},
  };
  tw_test_tmpdir d;
  for (const finding& c : cases) {
    fs::copy_file(std::string(TW_SOURCE_DIR) + "/tests/reliability/data/" + c.file, d.file(c.file),
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> args = {"-q", "-!", "-t", "out.frexo", "-o", "out.csw"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.file);
    rel_run_result r = rel_run(d.path(), args);
    EXPECT_EQ(r.rc, 0) << c.fault << "\n" << r.out;
    EXPECT_EQ(r.out.find("\nB: "), std::string::npos) << c.fault << "\n" << r.out;
    EXPECT_EQ(r.leaked, 0) << c.fault;
  }
}

}  // namespace
