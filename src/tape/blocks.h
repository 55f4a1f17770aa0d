// Blocks: the framed bytes of a stream cut into cassette blocks (sync byte,
// name, header fields, header CRC, data, data CRC), each with its CRC
// results and, for every byte it received, the index of that byte's event
// in the stream (so the soft values of its bits can be found).
//
// A block opens at a sync byte that follows a gap, the start of the
// recording or at least TW_TAPE_SYNC_IDLE_CYCLES of carrier, and a name of
// 1..10 bytes with its terminator; behind other bytes (stray, a loader's),
// at a sync byte whose header passes its CRC, unless it lies inside a
// block whose header passed. It ends when its data CRC has arrived,
// and is cut short by a gap, the end of the stream or a new sync byte
// (with carrier or a gap before it). Carrier and junk between its bytes do
// not end it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tape/block_format.h"
#include "tape/stream.h"

// Bytes that follow each other never show more than nine 1-bits in a row
// (a start bit comes every ten), so ten idle bits of carrier before a sync
// byte keep a misframed stretch of data from passing for carrier.
inline constexpr int64_t TW_TAPE_SYNC_IDLE_CYCLES = 20;

// A tape file name as text for people and reports: printable ASCII as it
// is, every other byte (and the backslash) as \xNN.
std::string tw_tape_name_text(const std::string& name);

enum class tw_tape_crc : uint8_t { ok, bad, none };

// The fields (load, exec, number, length, flags, next file) as received;
// those a cut kept from arriving read as zero.
struct tw_tape_block_t : tw_tape_fields_t {
  std::string name;
  bool header_complete = false;              // every header byte and both CRC bytes arrived
  bool header_ok = false;                    // ... and the CRC matches
  bool data_complete = false;                // every data byte and both CRC bytes arrived
  tw_tape_crc data_crc = tw_tape_crc::none;  // none: no data (length 0) or header unreadable
  uint16_t header_crc_read = 0, header_crc_calc = 0;
  uint16_t data_crc_read = 0, data_crc_calc = 0;
  std::vector<uint8_t> data;   // the data bytes as received
  uint8_t data_crc_bytes = 0;  // bytes of the data CRC that arrived (0..2)
  double start = 0.0;          // sample of the sync byte's start bit
  double end = 0.0;            // sample where its last byte received ends
  // Stream event of every byte received, in order: the sync byte, the
  // name and its terminator, the fields, the header CRC, the data, the
  // data CRC. events[header_len()] is the first data byte.
  std::vector<int32_t> events;
  int file = -1;  // index into tw_tape_blocks_t::files
  // The block number its file counts it as: `number` when the header is
  // good, else inferred from its neighbours in the file (or `number` as
  // read when there is nothing to go by).
  uint16_t slot = 0;

  size_t header_len() const { return tw_tape_header_len(name.size()); }
  bool truncated() const { return !header_complete || (length > 0 && !data_complete); }
  bool good() const { return header_ok && data_crc != tw_tape_crc::bad && !truncated(); }
};

struct tw_tape_file_t {
  std::string name;
  uint32_t load = 0, exec = 0;  // of its first block with a good header
  std::vector<int> blocks;      // indices into tw_tape_blocks_t::blocks
  bool last_found = false;      // a block with a good header and the last flag
  uint16_t last_number = 0;
  bool any_good_header = false;
  uint16_t max_number = 0;                             // highest number among good headers
  std::vector<std::pair<uint16_t, uint16_t>> missing;  // ranges, inclusive
  int64_t missing_count = 0;
  std::vector<uint16_t> bad;  // numbers found only in bad blocks
  uint64_t bytes = 0;         // data bytes of its good blocks
  bool complete = false;
};

// Bytes in a framing other than 8N1 at 1200 baud (stream.h), one framing
// from end to end: protected data that no standard loader reads.
struct tw_tape_stretch_t {
  double start = 0.0, end = 0.0;  // sample positions
  int64_t bytes = 0;
  uint8_t frame = 0;
  size_t last_event = 0;  // stream event of its last byte
};

// What a stream held: its blocks in recording order, grouped into files,
// and the stretches of protected data among them.
struct tw_tape_blocks_t {
  std::vector<tw_tape_block_t> blocks;
  std::vector<tw_tape_stretch_t> stretches;
  std::vector<tw_tape_file_t> files;
  int64_t bytes = 0;  // framed bytes in the stream
  int good_blocks = 0;
  int bad_blocks = 0;
  int64_t missing_blocks = 0;
  int complete_files = 0;
};

// Cuts the stream into blocks, sets every byte event's `block` (-1 for
// bytes outside any block) and groups the blocks into files
// (tw_tape_group_files). Parsing again after bytes were changed gives the
// blocks those bytes make.
void tw_tape_parse_blocks(tw_tape_stream_t* stream, tw_tape_blocks_t* out);

// The bytes a block received, sync byte first, read from its events.
std::vector<uint8_t> tw_tape_block_bytes(const tw_tape_stream_t& stream, const tw_tape_block_t& b);

// Parses the one block that opens at the byte event `sync_event`, by the
// same rules, without touching the stream: the cheap check of a repair
// that changed bytes of one block. False when no block opens there (no
// sync byte, or no valid name); its file and slot are left unset.
bool tw_tape_parse_block_at(const tw_tape_stream_t& stream, size_t sync_event,
                            tw_tape_block_t* out);
