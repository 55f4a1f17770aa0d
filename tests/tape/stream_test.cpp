#include "tape/stream.h"

#include <gtest/gtest.h>

// The shared record keeps the defaults its producers rely on: an event that
// is not filled in is an unparsed byte with no soft information.
TEST(TapeStream, EventDefaults) {
  tw_tape_event_t e;
  EXPECT_EQ(e.kind, TW_TAPE_BYTE);
  EXPECT_EQ(e.block, -1);
  EXPECT_EQ(e.cycles, 0);
  for (float l : e.llr) EXPECT_EQ(l, 0.0f);
  tw_tape_stream_t s;
  EXPECT_TRUE(s.events.empty());
  EXPECT_GT(TW_TAPE_HARD_LLR, 0.0f);
}
