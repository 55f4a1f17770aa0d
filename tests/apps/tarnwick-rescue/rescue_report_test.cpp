// The rescue's words about single blocks: which pass alone read one, how
// many bits a repair flipped, and the JSON lists of where a block came from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/tarnwick-rescue/rescue_report.h"
#include "common/console.h"
#include "rescue/passes.h"

namespace {

// One file of three blocks: block 5 read good by the first pass alone (in
// two pieces) and read bad by the second; blocks 6 and 7 repaired.
tr_result small_result(int recordings) {
  tr_result r;
  for (int i = 0; i < recordings; ++i) {
    tr_recording rec;
    rec.path = rec.label = "t" + std::to_string(i + 1) + ".wav";
    r.recordings.push_back(rec);
  }
  const int rec = recordings - 1;
  for (int pass : {0, 1}) {
    tr_pass_run run;
    run.pass = pass;
    run.recording = rec;
    r.runs.push_back(std::move(run));
  }
  for (int pass : {0, 0, 1}) {
    tr_candidate c;
    c.pass = pass;
    c.recording = rec;
    r.candidates.push_back(c);
  }
  for (int k = 0; k < 3; ++k) {
    tr_block b;
    b.keyed = true;
    b.header.name = "GAME";
    b.header.number = static_cast<uint16_t>(5 + k);
    b.recording = rec;
    b.candidates = {0, 1, 2};
    b.state = k == 0 ? tr_state::good : tr_state::repaired;
    if (k == 0) b.good_from = {0, 1};
    b.flips = k == 1 ? 1 : 3;
    r.blocks.push_back(b);
  }
  tr_file f;
  f.name = "GAME";
  f.blocks = {0, 1, 2};
  f.complete = f.last_known = true;
  f.good = 1;
  f.repaired = 2;
  r.files.push_back(f);
  r.good = 1;
  r.repaired = 2;
  r.complete_files = 1;
  tr_count_passes(&r);
  return r;
}

std::string summary(const tr_result& r) {
  std::string out;
  tw_console_thread_sink(&out);
  tr_print_summary(r, tr_outputs{});
  tw_console_thread_sink(nullptr);
  return out;
}

TEST(RescueReport, WordsForOneBlock) {
  const std::string first = tr_pass_table[0].name, second = tr_pass_table[1].name;
  const struct {
    int recordings;
    std::string said;
  } cases[] = {
      {1, "  block 5 read only by pass " + first + "\n"},
      {2, "  block 5 read only by pass " + first + ", in recording 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recordings);
    const tr_result r = small_result(c.recordings);
    const std::string text = summary(r);
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_EQ(text.find("rescued"), std::string::npos) << text;
    EXPECT_NE(text.find("  block 6 repaired (1 bit flipped)"), std::string::npos) << text;
    EXPECT_NE(text.find("  block 7 repaired (3 bits flipped)"), std::string::npos) << text;
    // Each pass once in the lists, though it handed on two pieces.
    const nlohmann::json j = nlohmann::json::parse(tr_report_json(r, tr_outputs{}));
    const std::string at = "@" + std::to_string(c.recordings);
    const nlohmann::json& b = j["files"][0]["blocks"][0];
    EXPECT_EQ(b["read_by"], nlohmann::json::array({first + at, second + at}));
    EXPECT_EQ(b["good_in"], nlohmann::json::array({first + at}));
    EXPECT_EQ(j["passes"][0]["only_this_pass"], 1);
  }
}

}  // namespace
