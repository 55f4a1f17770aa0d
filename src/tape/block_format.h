// The cassette block format: what a block's bytes say. A block is the
// sync byte, a name of 1..10 bytes and its terminator (0), the header
// fields, the header CRC (over name, terminator and fields) and, when its
// length is not 0, the data and the data CRC. The fields are little-endian,
// the CRCs high byte first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint8_t TW_TAPE_SYNC_BYTE = 0x2A;
inline constexpr size_t TW_TAPE_NAME_MAX = 10;
// Header bytes after the name and its terminator: load 4, exec 4, number 2,
// length 2, flags 1, next file 4; then the header CRC (2).
inline constexpr size_t TW_TAPE_FIELDS_LEN = 17;
// A block holds at most this much data; every block of a file but its last
// holds this much.
inline constexpr uint16_t TW_TAPE_DATA_MAX = 256;
inline constexpr uint8_t TW_TAPE_FLAG_LAST = 0x80;  // the last block of its file
inline constexpr uint8_t TW_TAPE_FLAG_EMPTY = 0x40;
inline constexpr uint8_t TW_TAPE_FLAG_LOCKED = 0x01;

// Bytes from the sync byte through the header CRC, for a name this long.
constexpr size_t tw_tape_header_len(size_t name_len) {
  return 1 + name_len + 1 + TW_TAPE_FIELDS_LEN + 2;
}
// ... and through the data CRC of a full block.
constexpr size_t tw_tape_full_block_len(size_t name_len) {
  return tw_tape_header_len(name_len) + TW_TAPE_DATA_MAX + 2;
}

// CRC-16 of the cassette format: polynomial 0x1021, initial value 0, no
// reflection.
uint16_t tw_tape_crc16(const uint8_t* data, size_t len, uint16_t crc = 0);
// A CRC as the block stores it, high byte first.
inline uint16_t tw_tape_stored_crc(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The header fields that follow the name and its terminator.
struct tw_tape_fields_t {
  uint32_t load = 0, exec = 0;
  uint16_t number = 0, length = 0;
  uint8_t flags = 0;
  uint32_t next_file = 0;
  bool last() const { return flags & TW_TAPE_FLAG_LAST; }
  bool empty_flag() const { return flags & TW_TAPE_FLAG_EMPTY; }
  bool locked() const { return flags & TW_TAPE_FLAG_LOCKED; }
};

// A block's header as its bytes give it.
struct tw_tape_header_t : tw_tape_fields_t {
  std::string name;
  size_t header_len = 0;         // bytes from the sync byte through the header CRC; 0: no name
  bool header_complete = false;  // every header byte and both CRC bytes there
  bool header_ok = false;        // ... and the header CRC passes
  bool data_complete = false;    // data and both CRC bytes there (an empty block: true)
  bool data_ok = false;          // data CRC passes (an empty block: true)
  // Bytes of the whole block, sync byte through data CRC.
  size_t total() const { return header_len + length + (length ? 2 : 0); }
  bool good() const { return header_ok && data_complete && data_ok; }
};

// Reads as much of a block as the `n` bytes from its sync byte on hold
// (the sync byte itself is not looked at): the name when its terminator
// comes within 1..10 bytes, the fields and the header CRC once they are
// all there, the data CRC once the data and its CRC are. What is not
// there stays zero and false.
tw_tape_header_t tw_tape_parse_header(const uint8_t* bytes, size_t n);

// The header bytes for the name and fields of `h`, sync byte first and
// the header CRC last.
std::vector<uint8_t> tw_tape_header_bytes(const tw_tape_header_t& h);
