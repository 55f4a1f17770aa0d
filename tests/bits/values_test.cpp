/*
 * Tests how atoms get their '0' or '1' from their two powers, and how a squawk then loses its
 * leading zeros. Each case builds spans, runs tw_atoms_assign_values with the console captured,
 * and checks the values left in the atoms together with the exact text printed.
 */
#include <gtest/gtest.h>

#include <string>

#include "bits/values.h"
#include "bits_fixtures.h"
#include "common/console.h"

namespace {

constexpr char HEADER[] = "  Measuring Goertzel power at half-bit intervals: ";

int assign(span_list& l, bool progress, std::string* console) {
  tw_console_capture_begin();
  const int rc = tw_atoms_assign_values(l.data(), l.count(), progress);
  *console = tw_console_capture_end();
  return rc;
}

}  // namespace

// A squawk is a data span of at most 1100 samples right after silence. The rows change one
// condition at a time, so 1101 samples or a leader in front keep 00101 whole.
TEST(AtomValues, SquawkLosesItsLeadingZeros) {
  struct row {
    const char* what;
    uint8_t before_type;
    int64_t len;
    const char* values;
    const char* want;
  } rows[] = {
      {"squawk", TW_SPAN_SILENT, 1100, "00101", "101"},
      {"1101 samples is no squawk", TW_SPAN_SILENT, 1101, "00101", "00101"},
      {"after leader is no squawk", TW_SPAN_LEADER, 500, "00101", "00101"},
      {"squawk without leading zeros", TW_SPAN_SILENT, 500, "101", "101"},
  };
  for (const row& r : rows) {
    span_list l;
    l.add(0, 1000, r.before_type);
    l.add(1000, r.len, TW_SPAN_DATA, r.values);
    std::string out;
    ASSERT_EQ(assign(l, false, &out), 0) << r.what;
    EXPECT_EQ(value_chars(l.spans[1]), r.want) << r.what;
    EXPECT_EQ(out, std::string(HEADER) + "done.\n") << r.what;
  }
}

TEST(AtomValues, StrictComparisonAndSpanKinds) {
  span_list l;
  l.add(0, 1000, TW_SPAN_LEADER, "11");
  // An atom is '1' only if power1 is greater than power0, so a tie gives '0' and 11 reads as 10.
  l.spans[0].atoms[1].power0 = l.spans[0].atoms[1].power1;  // equal powers
  l.add(1000, 1000, TW_SPAN_SILENT, "11");
  l.spans[1].atoms[0].value = '0';
  l.spans[1].atoms[1].value = '0';
  l.add(2000, 2000, TW_SPAN_DATA, "0110");  // too long for a squawk
  std::string out;
  ASSERT_EQ(assign(l, true, &out), 0);
  EXPECT_EQ(value_chars(l.spans[0]), "10");
  EXPECT_EQ(value_chars(l.spans[1]), "00");  // silent atoms keep theirs
  EXPECT_EQ(value_chars(l.spans[2]), "0110");
  // Fewer than 100 spans: only the place holder and its backspaces.
  EXPECT_EQ(out, std::string(HEADER) + "   \b\b\bdone.\n");
}

// Stripping would leave no atoms here, so all three zeros stay and the call still succeeds. With
// progress on, the place holder is printed again after the warning, for the backspaces to erase.
TEST(AtomValues, AllZeroSquawkIsKeptWithAWarning) {
  for (const bool progress : {false, true}) {
    span_list l;
    l.add(0, 1000, TW_SPAN_SILENT);
    l.add(1000, 300, TW_SPAN_DATA, "000", 1004);
    std::string out;
    ASSERT_EQ(assign(l, progress, &out), 0);
    EXPECT_EQ(value_chars(l.spans[1]), "000");
    const std::string warn =
        "\nW: [1004] squawk_strip_rogue_leading_1200_cycs: all cycles were '0'?!\n";
    EXPECT_EQ(out, progress ? std::string(HEADER) + "   " + warn + "   \b\b\bdone.\n"
                            : std::string(HEADER) + warn + "done.\n");
  }
}

TEST(AtomValues, InternalFailures) {
  std::string out;
  // A null list is refused before the header is printed; a squawk without atoms fails after it, so
  // the header appears but "done." does not.
  tw_console_capture_begin();
  EXPECT_EQ(tw_atoms_assign_values(nullptr, 3, false), 5);
  EXPECT_EQ(tw_console_capture_end(), "\nB: tw_atoms_assign_values: spans is NULL\n");

  span_list l;
  l.add(0, 1000, TW_SPAN_SILENT);
  l.add(1000, 300, TW_SPAN_DATA);
  EXPECT_EQ(assign(l, false, &out), 5);
  EXPECT_EQ(out, std::string(HEADER) + "\nB: squawk_strip_rogue_leading_1200_cycs: no cycles?!\n");
}
