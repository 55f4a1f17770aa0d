// From atom runs to the tape's contents: atoms pair into bits, bits frame
// into 8N1 bytes, bytes into cassette blocks (sync byte, header, data, two
// CRCs) and blocks into files. The timeline of carrier, gaps and bytes is
// kept as well, in recording order, for the tape image writers.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blocks/tape.h"

inline constexpr uint8_t TB_SYNC_BYTE = 0x2A;
inline constexpr size_t TB_NAME_MAX = 10;
// Idle 1-bits needed before a sync byte counts. Bytes that follow each other
// never show more than nine 1-bits in a row (a start bit comes every ten),
// so a misframed stretch of data cannot pass for carrier.
inline constexpr int64_t TB_SYNC_IDLE_BITS = 10;

enum tb_event_kind : uint8_t {
  TB_EV_CARRIER,  // 2400 Hz tone: idle 1-bits and leader
  TB_EV_GAP,      // silence
  TB_EV_JUNK,     // 0-bits that did not frame into a byte
  TB_EV_BYTE,     // one framed byte
};

struct tb_event {
  double start;    // samples
  double end;
  int64_t cycles;  // carrier: 2400 Hz cycles
  int32_t block;   // byte: index of the block it belongs to, or -1
  uint8_t kind;    // tb_event_kind
  uint8_t value;   // byte value
};

enum class tb_crc : uint8_t { ok, bad, none };

uint16_t tb_crc16(const uint8_t* data, size_t len, uint16_t crc = 0);

struct tb_block {
  std::string name;
  uint32_t load = 0;
  uint32_t exec = 0;
  uint16_t number = 0;
  uint16_t length = 0;
  uint8_t flags = 0;
  uint32_t next_file = 0;
  bool header_complete = false;  // every header byte and both CRC bytes arrived
  bool header_ok = false;        // ... and the CRC matches
  bool data_complete = false;    // every data byte and both CRC bytes arrived
  tb_crc data_crc = tb_crc::none;  // none: no data (length 0) or header unreadable
  uint16_t header_crc_read = 0, header_crc_calc = 0;
  uint16_t data_crc_read = 0, data_crc_calc = 0;
  std::vector<uint8_t> data;  // the data bytes as received
  uint8_t data_crc_bytes = 0; // bytes of the data CRC that arrived (0..2)
  double start = 0.0;         // sample of the sync byte's start bit
  int file = -1;              // index into tb_decoded::files
  // The block number its file counts it as: `number` when the header is
  // good, else inferred from its neighbours in the file (or `number` as
  // read when there is nothing to go by).
  uint16_t slot = 0;

  bool last() const { return flags & 0x80; }
  bool empty_flag() const { return flags & 0x40; }
  bool locked() const { return flags & 0x01; }
  bool truncated() const { return !header_complete || (length > 0 && !data_complete); }
  bool good() const { return header_ok && data_crc != tb_crc::bad && !truncated(); }
};

struct tb_file {
  std::string name;
  uint32_t load = 0, exec = 0;        // of its first block with a good header
  std::vector<int> blocks;            // indices into tb_decoded::blocks
  bool last_found = false;            // a block with a good header and the last flag
  uint16_t last_number = 0;
  bool any_good_header = false;
  uint16_t max_number = 0;            // highest number among good headers
  std::vector<std::pair<uint16_t, uint16_t>> missing;  // ranges, inclusive
  int64_t missing_count = 0;
  std::vector<uint16_t> bad;          // numbers found only in bad blocks
  uint64_t bytes = 0;                 // data bytes of its good blocks
  bool complete = false;
};

struct tb_decoded {
  int rate = 0;
  double duration = 0.0;  // samples
  std::vector<tb_event> events;
  std::vector<tb_block> blocks;
  std::vector<tb_file> files;
  int64_t bytes = 0;       // framed bytes
  int64_t junk_bits = 0;   // 0-bits that framed into nothing
  int good_blocks = 0;
  int bad_blocks = 0;
  int64_t missing_blocks = 0;
  int complete_files = 0;
};

void tb_decode(const tb_tape& tape, tb_decoded* out);

// 0 when blocks were found and every one is good and no file lacks one;
// 1 otherwise.
int tb_decoded_status(const tb_decoded& d);
