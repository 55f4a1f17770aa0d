#include <gtest/gtest.h>

#include <set>
#include <string>

#include "inspect/inspect.h"
#include "records/settings.h"
#include "sync/methods.h"

namespace {

// What a new row must get right for the parser, the report, the
// inspection selection and the dispatcher to find it.
TEST(SyncMethods, RowsAreCompleteAndDistinct) {
  std::set<std::string> names;
  std::set<int> ids;
  std::set<char> letters;
  int defaults = 0;
  for (const tw_sync_method_t& m : tw_sync_methods) {
    SCOPED_TRACE(m.name);
    ASSERT_NE(m.sync, nullptr);
    ASSERT_NE(m.help, nullptr);
    ASSERT_NE(m.report, nullptr);
    EXPECT_TRUE(names.insert(m.name).second);
    EXPECT_TRUE(ids.insert(m.id).second);
    EXPECT_TRUE(letters.insert(m.inspect_letter).second);
    EXPECT_EQ(tw_sync_method_by_name(m.name), &m);
    EXPECT_EQ(tw_sync_method_by_id(m.id), &m);
    // A method that measures phases has a detection method to default to.
    EXPECT_EQ(m.phases, m.phase_det != TW_PHASEDET_NONE);
    // The letter must not be one the slot codes use for something else.
    EXPECT_EQ(std::string("*C ").find(m.inspect_letter), std::string::npos);
    defaults += m.is_default;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(tw_sync_method_default()->id, TW_SYNC_FREQ);
  EXPECT_EQ(tw_sync_method_by_name("Freq"), nullptr);
  EXPECT_EQ(tw_sync_method_by_id(0), nullptr);
}

TEST(SyncMethods, CarrierPreparationFollowsTheRowsAndPhaseDetection) {
  const tw_sync_method_t* pll = tw_sync_method_by_id(TW_SYNC_PLL);
  const tw_sync_method_t* walk = tw_sync_method_by_id(TW_SYNC_WALK);
  const tw_sync_method_t* freq = tw_sync_method_by_id(TW_SYNC_FREQ);
  EXPECT_TRUE(tw_sync_prepares_carriers(pll, TW_PHASEDET_WALK));
  EXPECT_TRUE(tw_sync_prepares_carriers(walk, TW_PHASEDET_PLL));
  EXPECT_FALSE(tw_sync_prepares_carriers(walk, TW_PHASEDET_WALK));
  EXPECT_FALSE(tw_sync_prepares_carriers(freq, TW_PHASEDET_NONE));
  EXPECT_FALSE(tw_sync_prepares_carriers(nullptr, TW_PHASEDET_PLL));
}

}  // namespace
