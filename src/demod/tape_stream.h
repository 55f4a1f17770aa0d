// The recording's contents as the block layer reads them. This is the shared
// shape of tape/stream.h; it goes once that header reaches this branch.
#pragma once
#include <cstdint>
#include <vector>

inline constexpr float TW_TAPE_HARD_LLR = 4.0f;
enum tw_tape_event_kind : uint8_t { TW_TAPE_CARRIER, TW_TAPE_GAP, TW_TAPE_JUNK, TW_TAPE_BYTE };
struct tw_tape_event_t {
  double start = 0.0, end = 0.0;
  int64_t cycles = 0;
  int32_t block = -1;
  uint8_t kind = TW_TAPE_BYTE;
  uint8_t value = 0;
  float llr[8] = {};
};
struct tw_tape_stream_t {
  int rate = 0;
  double duration = 0.0;
  std::vector<tw_tape_event_t> events;
};
