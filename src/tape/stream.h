// src/tape/stream.h
// What the block layer, the demodulator and the rescue command share: a
// recording's contents as a sequence of events (carrier, gaps, junk bits
// and framed 8N1 bytes) with a soft value for every data bit.
//
// The block layer around it:
//   image.h       tape images (FREXO, FREXOZ, CSW) read into atom runs
//   framing.h     atom runs, or bits with soft values, framed into a stream
//   block_format.h  what a block's bytes say: the sync byte, the header
//                 read and built, the CRC
//   blocks.h      a stream cut into blocks with CRC results and the event
//                 of every byte; one block parsed again after a repair
//   files.h       blocks grouped into files; the summary counts
//   uef_writer.h, csw_writer.h   a stream plus its blocks as UEF or
//                 re-timed CSW (layout.h: a good block is written whole)
#pragma once
#include <cstdint>
#include <vector>
// The soft value given to a bit that was decided hard (read from an image,
// or by a method that makes no soft decisions).
inline constexpr float TW_TAPE_HARD_LLR = 4.0f;
enum tw_tape_event_kind : uint8_t {
  TW_TAPE_CARRIER,
  TW_TAPE_GAP,
  TW_TAPE_JUNK,
  TW_TAPE_BYTE,
  TW_TAPE_CYCLES,  // single cycles a protected loader times (a tape image's security cycles)
};
// Cycles: `cycles` (1..8) of them, cycle k a 2400 Hz one when bit k of
// `value` is set, else a 1200 Hz one; `frame` holds these flags.
inline constexpr uint8_t TW_TAPE_CYCLES_FIRST_PULSE = 0x01;  // the first is half a cycle
inline constexpr uint8_t TW_TAPE_CYCLES_LAST_PULSE = 0x02;   // the last is half a cycle
inline constexpr uint8_t TW_TAPE_CYCLES_RUN_START = 0x04;    // the first event of a run
// A byte's framing when it is not 8N1 at 1200 baud (a tape image can say
// so; a loader of protected software reads it): data bits in the low four
// bits, parity in the next two, a second stop bit, 300 baud. 0 is 8N1 at
// 1200 baud, the framing of every standard block.
inline constexpr uint8_t TW_TAPE_FRAME_PARITY_EVEN = 0x10;
inline constexpr uint8_t TW_TAPE_FRAME_PARITY_ODD = 0x20;
inline constexpr uint8_t TW_TAPE_FRAME_STOP2 = 0x40;
inline constexpr uint8_t TW_TAPE_FRAME_300 = 0x80;
struct tw_tape_event_t {
  double start = 0.0, end = 0.0;  // sample positions in the recording
  int64_t cycles = 0;             // carrier: 2400 Hz cycles; junk: its 0-bits; cycles: how many
  int32_t block = -1;             // byte: index of its block once parsed, else -1
  uint8_t kind = TW_TAPE_BYTE;    // tw_tape_event_kind
  uint8_t value = 0;              // byte value
  uint8_t frame = 0;  // byte: its framing (TW_TAPE_FRAME_*), 0 for 8N1 at 1200 baud; cycles: flags
  float llr[8] = {};  // byte: soft value of each data bit, LSB first; > 0 means 1,
                      // |llr| the confidence (a log-likelihood ratio)
  float stop = 0.0f;  // byte: soft value of its stop bit (> 0: read as the 1 it should be)
};
// A recording's contents in recording order: carrier, gaps, junk bits and framed bytes.
struct tw_tape_stream_t {
  int rate = 0;           // samples per second of the recording the positions refer to
  double duration = 0.0;  // samples
  std::vector<tw_tape_event_t> events;
};
