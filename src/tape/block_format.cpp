/*
 * Computes the block CRC and converts a block header from bytes to fields and back. The parser
 * fills its result in stages and returns at the first part that is not there, so the flags tell
 * how far the bytes reached.
 */
#include "tape/block_format.h"

#include "common/little_endian.h"

// Passing an earlier result as crc continues it over further bytes. From 0, the byte 0x01 gives
// 0x0100, seven shifts make it 0x8000, and the eighth leaves 0x1021.
uint16_t tw_tape_crc16(const uint8_t* data, size_t len, uint16_t crc) {
  for (size_t i = 0; i < len; ++i) {
    crc ^= static_cast<uint16_t>(data[i]) << 8;
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

tw_tape_header_t tw_tape_parse_header(const uint8_t* b, size_t n) {
  tw_tape_header_t h;
  size_t end = 1;  // the name's terminator
  while (end < n && end <= TW_TAPE_NAME_MAX && b[end] != 0) ++end;
  // The test against n comes first because end may lie just past the buffer.
  if (end >= n || b[end] != 0 || end == 1) return h;
  h.name.assign(reinterpret_cast<const char*>(b + 1), end - 1);
  h.header_len = tw_tape_header_len(h.name.size());
  if (n < h.header_len) return h;
  h.header_complete = true;
  const uint8_t* f = b + end + 1;
  h.load = tw_le32(f);
  h.exec = tw_le32(f + 4);
  h.number = tw_le16(f + 8);
  h.length = tw_le16(f + 10);
  h.flags = f[12];
  h.next_file = tw_le32(f + 13);
  // A name of 4 makes header_len 25, and the CRC covers 22 bytes: all but the sync byte and the
  // CRC itself.
  h.header_ok =
      tw_tape_stored_crc(f + TW_TAPE_FIELDS_LEN) == tw_tape_crc16(b + 1, h.header_len - 1 - 2);
  if (h.length == 0) {
    h.data_complete = true;
    h.data_ok = true;
    return h;
  }
  if (n < h.total()) return h;
  h.data_complete = true;
  const uint8_t* d = b + h.header_len;
  h.data_ok = tw_tape_stored_crc(d + h.length) == tw_tape_crc16(d, h.length);
  return h;
}

std::vector<uint8_t> tw_tape_header_bytes(const tw_tape_header_t& h) {
  std::vector<uint8_t> v(tw_tape_header_len(h.name.size()));
  v[0] = TW_TAPE_SYNC_BYTE;
  for (size_t k = 0; k < h.name.size(); ++k) v[1 + k] = static_cast<uint8_t>(h.name[k]);
  v[1 + h.name.size()] = 0;
  uint8_t* f = v.data() + 1 + h.name.size() + 1;
  tw_put_le32(f, h.load);
  tw_put_le32(f + 4, h.exec);
  tw_put_le16(f + 8, h.number);
  tw_put_le16(f + 10, h.length);
  f[12] = h.flags;
  tw_put_le32(f + 13, h.next_file);
  // The CRC is taken from the bytes just written, so every field must be in place first.
  const uint16_t crc = tw_tape_crc16(v.data() + 1, v.size() - 1 - 2);
  f[TW_TAPE_FIELDS_LEN] = static_cast<uint8_t>(crc >> 8);
  f[TW_TAPE_FIELDS_LEN + 1] = static_cast<uint8_t>(crc);
  return v;
}
