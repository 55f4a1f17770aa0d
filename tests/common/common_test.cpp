/*
 * Tests the allocator, with its injected failures, and the console capture that other tests rely
 * on. Failure injection counts allocation calls from the moment it is armed, and capture keeps
 * standard output and error text apart.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "common/aligned.h"
#include "common/console.h"

TEST(Aligned, BlocksAre512AlignedAndReallocKeepsContents) {
  // Size 0 must also give a usable aligned pointer, not null.
  for (size_t n : {size_t{0}, size_t{1}, size_t{511}, size_t{513}, size_t{100000}}) {
    tw_block<uint8_t> b(static_cast<uint8_t*>(tw_alloc(n)));
    ASSERT_NE(b.get(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % TW_ALIGN, 0u) << n;
  }
  auto* p = static_cast<uint8_t*>(tw_alloc(10));
  for (int i = 0; i < 10; ++i) p[i] = static_cast<uint8_t>(i);
  auto* q = static_cast<uint8_t*>(tw_realloc(p, 10, 5000));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q[i], i);
  tw_free(q);
}

TEST(Aligned, InjectedFailureHitsExactlyTheNthCallAndLeavesOldBlock) {
  tw_alloc_fail_at(2);
  void* a = tw_alloc(8);
  EXPECT_NE(a, nullptr);
  // The failed call leaves the old block with its owner, which is why a is still freed below.
  void* b = tw_realloc(a, 8, 16);  // the second call fails
  EXPECT_EQ(b, nullptr);
  void* c = tw_alloc(8);  // injection is spent
  EXPECT_NE(c, nullptr);
  tw_free(a);
  tw_free(c);
}

TEST(Console, CaptureCollectsFormattedTextSeparately) {
  tw_console_capture_begin();
  tw_printf("E: Error code #%d.\n", 9);
  tw_eprintf("pll %s\n", "oops");
  // Long output must come back whole, not cut to a fixed size.
  std::string big(2000, 'x');
  tw_printf("%s", big.c_str());
  std::string out = tw_console_capture_end();
  EXPECT_EQ(out, "E: Error code #9.\n" + big);
  EXPECT_EQ(tw_console_captured_stderr(), "pll oops\n");
}
