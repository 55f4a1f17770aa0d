/*
 * Checks the repair of neighbouring runs of odd length in the bits of a span, where flipping one
 * atom at their common edge makes both even. The edge lies between A, the last atom of the first
 * run, and B, the first atom of the second; the policy decides which of them is flipped. A test
 * writes the bits as a string, runs correct on the span, and judges the result by the powers, the
 * counts and the console text.
 */
#include <gtest/gtest.h>

#include <string>

#include "bits/error_correction.h"
#include "bits_fixtures.h"
#include "common/console.h"
#include "records/settings.h"

namespace {

// Early and late name the atom that was flipped, not the one believed: TW_EC_EARLY keeps A, flips
// B and so adds to late. A pair is skipped when an earlier flip has already made its A equal to
// its B.
struct counts {
  uint32_t early, late, zero_to_one, one_to_zero, skipped;
  bool operator==(const counts&) const = default;
};

// Lets a failed comparison print the counts by name.
std::ostream& operator<<(std::ostream& os, const counts& c) {
  return os << "early " << c.early << " late " << c.late << " 0-to-1 " << c.zero_to_one
            << " 1-to-0 " << c.one_to_zero << " skipped " << c.skipped;
}

int correct(tw_span_t* s, uint8_t policy, counts* c, std::string* console = nullptr,
            bool verbose = false) {
  tw_console_capture_begin();
  const int rc = do_error_correction_for_span(s, policy, &c->early, &c->late, &c->zero_to_one,
                                              &c->one_to_zero, &c->skipped, verbose);
  const std::string out = tw_console_capture_end();
  if (console) *console = out;
  return rc;
}

// Spells a long run by its length: 21 zeros are still repaired, 23 are taken as data.
std::string zeros(int n) { return std::string(static_cast<size_t>(n), '0'); }

}  // namespace

// In 1100011100 the runs are 2, 3, 3 and 2 long, so A is atom 4 and B atom 5; flipping B gives 2,
// 4, 2 and 2. In 0010100 the flip of atom 3 makes it equal to atom 4, so the next pair is skipped
// and a run of three remains.
TEST(ErrorCorrection, PoliciesOnOddRunPairs) {
  struct row {
    const char* what;
    std::string before;
    uint8_t policy;
    std::string after;
    counts want;
  } rows[] = {
      {"early flips B", "1100011100", TW_EC_EARLY, "1100001100", {0, 1, 0, 1, 0}},
      {"late flips A", "1100011100", TW_EC_LATE, "1100111100", {1, 0, 1, 0, 0}},
      {"zero flips the 1", "1100011100", TW_EC_ZERO, "1100001100", {0, 1, 0, 1, 0}},
      {"one flips the 0", "1100011100", TW_EC_ONE, "1100111100", {1, 0, 1, 0, 0}},
      {"singleton before flips B",
       "11"
       "0"
       "111"
       "00",
       TW_EC_SINGLETON,
       "11001100",
       {0, 1, 0, 1, 0}},
      {"singleton after flips A",
       "11"
       "000"
       "1"
       "00",
       TW_EC_SINGLETON,
       "11001100",
       {1, 0, 1, 0, 0}},
      {"singleton leaves 3 and 5",
       "11"
       "000"
       "11111"
       "00",
       TW_EC_SINGLETON,
       "11000111110"
       "0",
       {0, 0, 0, 0, 0}},
      {"flipped A agrees with next B", "0010100", TW_EC_EARLY, "0011100", {0, 1, 1, 0, 1}},
      {"odd runs at the end stay", "11000111", TW_EC_EARLY, "11000111", {0, 0, 0, 0, 0}},
      {"odd opening run pairs with the next",
       "000111"
       "00",
       TW_EC_EARLY,
       "00001100",
       {0, 1, 0, 1, 0}},
      {"zero run of 21 is short",
       "11" + zeros(21) +
           "111"
           "00",
       TW_EC_EARLY,
       "11" + zeros(22) +
           "11"
           "00",
       {0, 1, 0, 1, 0}},
      {"zero run of 23 is data",
       "11" + zeros(23) +
           "111"
           "00",
       TW_EC_EARLY,
       "11" + zeros(23) +
           "111"
           "00",
       {0, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    span_list l;
    tw_span_t& s = l.add(0, 10000, TW_SPAN_DATA, r.before);
    // Starts at 9 to show that the call sets the counts instead of adding to them.
    counts c{9, 9, 9, 9, 9};
    ASSERT_EQ(correct(&s, r.policy, &c), 0) << r.what;
    EXPECT_EQ(power_values(s), r.after) << r.what;
    EXPECT_EQ(c, r.want) << r.what;
  }
}

// The less confident atom is flipped. The fixture gives each atom 1, so raising A to 5 keeps A and
// flips B.
TEST(ErrorCorrection, ConfidentAtomWins) {
  for (const bool a_confident : {true, false}) {
    span_list l;
    tw_span_t& s = l.add(0, 10000, TW_SPAN_DATA, "1100011100");
    // A is atom 4 ('0'), B atom 5 ('1'); equal confidence flips A.
    if (a_confident) s.atoms[4].confidence = 5.0f;
    counts c{};
    ASSERT_EQ(correct(&s, TW_EC_CONFIDENCE, &c), 0);
    EXPECT_EQ(power_values(s), a_confident ? "1100001100" : "1100111100") << a_confident;
  }
}

TEST(ErrorCorrection, FlipRewritesPowersAndReportsPosition) {
  span_list l;
  tw_span_t& s = l.add(0, 10000, TW_SPAN_DATA, "1100011100", 100, 20);
  s.atoms[5].power0 = 3.0f;
  s.atoms[5].power1 = 4.0f;
  counts c{};
  std::string out;
  ASSERT_EQ(correct(&s, TW_EC_EARLY, &c, &out, true), 0);
  // Atom 5 lies at 100 + 5 * 20 = 200.
  EXPECT_EQ(out, "    [200]: flipped bit\n");
  EXPECT_EQ(s.atoms[5].power0, 3.0f);
  // The power that now wins keeps its 3 and the other becomes 0.6 of it, 1.8, so the old 4 is gone
  // and the confidence is the difference, 1.2. The expected values are written as float products
  // because the comparison is exact.
  EXPECT_EQ(s.atoms[5].power1, 0.6f * 3.0f);
  EXPECT_EQ(s.atoms[5].confidence, 3.0f - 0.6f * 3.0f);
  EXPECT_EQ(s.atoms[5].value, '0');
  EXPECT_EQ(s.atoms[5].smpnum, 200);

  span_list l2;
  tw_span_t& t = l2.add(0, 10000, TW_SPAN_DATA, "1100011100");
  // From 0 to 1 the roles swap: power 1 keeps its 2 and power 0 drops from 5 to 1.2.
  t.atoms[4].power0 = 5.0f;
  t.atoms[4].power1 = 2.0f;
  ASSERT_EQ(correct(&t, TW_EC_LATE, &c), 0);
  EXPECT_EQ(t.atoms[4].power0, 0.6f * 2.0f);
  EXPECT_EQ(t.atoms[4].power1, 2.0f);
  EXPECT_EQ(t.atoms[4].confidence, 2.0f - 0.6f * 2.0f);
  EXPECT_EQ(t.atoms[4].value, '1');
}

TEST(ErrorCorrection, UnknownPolicyFailsOnlyAtAPair) {
  counts c{};
  std::string out;
  span_list l;
  tw_span_t& s = l.add(0, 10000, TW_SPAN_DATA, "1100011100");
  EXPECT_EQ(correct(&s, 9, &c, &out), 5);
  EXPECT_EQ(out, "B: do_error_correction_for_span: bad strategy 9\n");

  // Runs of even length form no pair, so the policy is not consulted and the unknown value passes.
  tw_span_t& even = l.add(10000, 10000, TW_SPAN_DATA, "11001100");
  EXPECT_EQ(correct(&even, 9, &c, &out), 0);
  EXPECT_EQ(out, "");
}
