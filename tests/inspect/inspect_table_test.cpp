/*
 * Checks the rules that decide which inspection files a run writes, what they are called and where
 * they go. Selection is asked slot by slot, through the sync method's row, and the answers are
 * gathered into a set for comparison with the expected slot numbers. The name table is then
 * checked for distinct names and for fixed positions, because callers reach some entries by adding
 * an offset to a base slot. The path tests cover the joined result, the console text and the
 * return code, with the output pointer left null on failure.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "inspect/inspect.h"
#include "records/settings.h"
#include "support/tmpdir.h"
#include "sync/methods.h"

namespace {

// Both ends are included: range(16, 22) yields seven slots, and a > b yields none.
std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Each row runs twice, without and with the prefilter, which may add the filtered slot and change
// nothing else. In the PLL rows a fixed phase narrows the carrier slots: automatic phase expects 0
// to 13, while fixed 90 expects 0 to 4, 6, 10 and 13.
TEST(InspectTable, SelectionPerSettings) {
  const std::vector<int> common = range(16, 22);
  const struct {
    const char* what;
    uint8_t sync, det, scheme;
    std::vector<int> slots;  // without the prefilter
  } cases[] = {
      {"pll auto", TW_SYNC_PLL, TW_PHASEDET_PLL, TW_PHASE_AUTO, join({range(0, 13), common})},
      {"pll block", TW_SYNC_PLL, TW_PHASEDET_PLL, TW_PHASE_BLOCK, join({range(0, 13), common})},
      {"pll fixed 90", TW_SYNC_PLL, TW_PHASEDET_PLL, TW_PHASE_FIXED_90,
       join({range(0, 4), {6, 10, 13}, common})},
      {"pll fixed 270, walk phases", TW_SYNC_PLL, TW_PHASEDET_WALK, TW_PHASE_FIXED_270,
       join({range(0, 4), {8, 12, 13}, common})},
      {"walk walk", TW_SYNC_WALK, TW_PHASEDET_WALK, TW_PHASE_AUTO,
       join({{15}, range(16, 23), {25}})},
      {"walk pll-phase block", TW_SYNC_WALK, TW_PHASEDET_PLL, TW_PHASE_BLOCK,
       join({range(4, 12), {15}, range(16, 23), {25}})},
      {"walk pll-phase fixed 0", TW_SYNC_WALK, TW_PHASEDET_PLL, TW_PHASE_FIXED_0,
       join({{4, 5, 9, 15}, range(16, 23), {25}})},
      {"freq", TW_SYNC_FREQ, TW_PHASEDET_NONE, TW_PHASE_NONE, join({common, {24}})},
  };
  for (const auto& c : cases) {
    for (uint8_t prefilter : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (prefilter ? " +prefilter" : ""));
      // Built as a set, so the order in which join() strings the ranges together does not matter.
      std::set<int> want(c.slots.begin(), c.slots.end());
      if (prefilter) want.insert(TW_INSPECT_FILTERED);
      // As the pre-run checks ask: through the method's row.
      const tw_sync_method_t* m = tw_sync_method_by_id(c.sync);
      // Fatal, because m is dereferenced for each slot below.
      ASSERT_NE(m, nullptr);
      std::set<int> got;
      for (int slot = 0; slot < TW_INSPECT_NUM_SLOTS; ++slot)
        if (tw_inspect_slot_selected(slot, m->inspect_letter, tw_sync_prepares_carriers(m, c.det),
                                     c.scheme, prefilter))
          got.insert(slot);
      EXPECT_EQ(got, want);
    }
  }
  // Out-of-range indices must be refused even with settings that select many slots, so the range
  // check cannot depend on the mode.
  EXPECT_FALSE(tw_inspect_slot_selected(-1, 'P', true, TW_PHASE_AUTO, 1));
  EXPECT_FALSE(tw_inspect_slot_selected(27, 'P', true, TW_PHASE_AUTO, 1));
  // The spare slot (code blank) is never written.
  EXPECT_FALSE(tw_inspect_slot_selected(TW_INSPECT_SPARE, ' ', true, TW_PHASE_AUTO, 1));
}

// Slot numbers index the table directly, so moving an entry gives a slot another file's name. The
// set drops duplicates, so its size equals the slot count only if no name repeats.
TEST(InspectTable, NamesAreDistinctWavFilesInSlotOrder) {
  std::set<std::string> names;
  for (const auto& e : tw_inspect_table) {
    std::string n = e.filename;
    EXPECT_EQ(n.substr(n.size() - 4), ".wav");
    EXPECT_EQ(std::string(e.code).size(), 3u) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), size_t{TW_INSPECT_NUM_SLOTS});
  // Offsets from the base slot step the phase by 90 degrees: + 1 is phase 90, and + 3 below is
  // phase 270.
  EXPECT_STREQ(tw_inspect_table[TW_INSPECT_PLL_CARRIER_MIXED_0 + 1].filename,
               "pll_carrier_2_mixed_phase_90.wav");
  EXPECT_STREQ(tw_inspect_table[TW_INSPECT_PLL_CARRIER_FILTERED_0 + 3].filename,
               "pll_carrier_3_filtered_phase_270.wav");
  EXPECT_STREQ(tw_inspect_table[TW_INSPECT_FILTERED].filename, "filtered.wav");
  EXPECT_STREQ(tw_inspect_table[TW_INSPECT_CONFIDENCE].filename, "confidence.wav");
  EXPECT_STREQ(tw_inspect_table[TW_INSPECT_WALK_FEATURES_TIMING].filename,
               "walk_features_timing.wav");
}

TEST(InspectPath, OneSeparatorWhetherOrNotTheDirectoryEndsWithOne) {
  tw_test_tmpdir d;
  for (const std::string& dir : {d.path(), d.path() + "/"}) {
    char* path = nullptr;
    tw_console_capture_begin();
    // Fatal, because building a std::string from a null path would be undefined.
    ASSERT_EQ(tw_inspect_build_and_stat_path(dir.c_str(), "power0.wav", &path), TW_OK);
    EXPECT_EQ(tw_console_capture_end(), "");
    EXPECT_EQ(std::string(path), d.path() + "/power0.wav");
    // On success the caller owns the path and releases it with tw_free.
    tw_free(path);
  }
}

TEST(InspectPath, Failures) {
  tw_test_tmpdir d;
  // The temporary stream closes at the end of this statement, so the plain file is complete before
  // the cases use it.
  std::ofstream(d.file("plain")) << "x";
  const std::string missing = d.file("none"), plain = d.file("plain");
  // One character apart, to pin the limit: 1000000 still reaches the directory check, 1000001 is
  // refused as a bug.
  const std::string longest(1000000, 'a'), too_long(1000001, 'a');
  const struct {
    const char* dir;
    const char* name;
    int rc;
    std::string out;
  } cases[] = {
      {nullptr, "x.wav", TW_E_BUG, "B: tw_inspect_build_and_stat_path: directory is NULL!\n"},
      {d.path().c_str(), nullptr, TW_E_BUG,
       "B: tw_inspect_build_and_stat_path: filename is NULL!\n"},
      {too_long.c_str(), "x.wav", TW_E_BUG,
       "B: tw_inspect_build_and_stat_path: ridiculous pathlen (1000001)\n"},
      // At the length limit the name goes on to the directory check.
      {longest.c_str(), "x.wav", TW_E_MISSING,
       "W: Path for inspect files was not found: " + longest + "\n"},
      {missing.c_str(), "x.wav", TW_E_MISSING,
       "W: Path for inspect files was not found: " + missing + "\n"},
      {plain.c_str(), "x.wav", TW_E_NOT_DIR,
       "W: Path for inspect files is not a directory: " + plain + "\n"},
  };
  for (const auto& c : cases) {
    char* path = nullptr;
    tw_console_capture_begin();
    EXPECT_EQ(tw_inspect_build_and_stat_path(c.dir, c.name, &path), c.rc);
    EXPECT_EQ(tw_console_capture_end(), c.out);
    EXPECT_EQ(path, nullptr);
  }
  char* path = nullptr;
  tw_console_capture_begin();
  // Makes the first allocation from here on fail; the 0 afterwards switches the failure off again
  // so that it cannot leak into later tests.
  tw_alloc_fail_at(1);
  EXPECT_EQ(tw_inspect_build_and_stat_path(d.path().c_str(), "x.wav", &path), TW_E_OOM);
  tw_alloc_fail_at(0);
  EXPECT_EQ(tw_console_capture_end(), "E: Out of memory allocating debug file path.\n");
  EXPECT_EQ(path, nullptr);
}

}  // namespace
