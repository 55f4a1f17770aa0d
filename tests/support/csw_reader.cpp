/*
 * Reads a version 2 CSW file into a list of pulse widths in samples. The header is checked and
 * copied field by field, the body is inflated or taken as it is, and the run lengths are then
 * expanded. The first problem ends the parse with false and a message, and the output may then be
 * partly filled. The pulse count from the header is stored as read and not compared with the list.
 */
#include "csw_reader.h"

#include <zlib.h>

#include <cstring>

#include "frexo_reader.h"

namespace {

bool fail(std::string* err, const std::string& what) {
  if (err) *err = what;
  return false;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint64_t tw_csw_file::total_samples() const {
  uint64_t sum = 0;
  for (uint32_t p : pulses) sum += p;
  return sum;
}

bool tw_zlib_inflate(const uint8_t* data, size_t len, std::vector<uint8_t>* out, std::string* err) {
  out->clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail(err, "inflateInit failed");
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(len);
  uint8_t buf[65536];
  int rc = Z_OK;
  // Inflates in 64 KiB pieces until zlib returns something other than Z_OK: the end of the stream,
  // an error, or no progress because the input ran out.
  while (rc == Z_OK) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out->insert(out->end(), buf, buf + (sizeof buf - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Success needs both the end marker and no input left over, so trailing bytes are an error with
  // their own message.
  bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!ok)
    return fail(
        err, rc == Z_STREAM_END ? "bytes after the zlib stream" : "bad or truncated zlib stream");
  return true;
}

bool tw_csw_parse(const std::vector<uint8_t>& bytes, tw_csw_file* out, std::string* err) {
  *out = tw_csw_file{};
  static const char kMagic[] = "Compressed Square Wave";
  // Every fixed offset read below is under 52, so this one check covers them all.
  if (bytes.size() < 52) return fail(err, "shorter than the 52-byte header");
  // Compares the 22 letters without the terminating zero; offset 0x16 is 22, the byte right after
  // them.
  if (std::memcmp(bytes.data(), kMagic, 22) != 0 || bytes[0x16] != 0x1A)
    return fail(err, "bad magic");
  out->major = bytes[0x17];
  out->minor = bytes[0x18];
  if (out->major != 2) return fail(err, "not a version 2 file");
  out->rate = le32(&bytes[0x19]);
  out->header_pulses = le32(&bytes[0x1D]);
  out->compression = bytes[0x21];
  out->flags = bytes[0x22];
  out->ext_len = bytes[0x23];
  out->app.assign(reinterpret_cast<const char*>(&bytes[0x24]), 16);
  // The extension moves the body: with a length of 8 it starts at 60.
  size_t body_at = 0x34 + out->ext_len;
  if (bytes.size() < body_at) return fail(err, "truncated header extension");
  out->ext.assign(bytes.begin() + 0x34, bytes.begin() + static_cast<std::ptrdiff_t>(body_at));
  if (out->compression == 2) {
    if (!tw_zlib_inflate(bytes.data() + body_at, bytes.size() - body_at, &out->body, err))
      return false;
  } else if (out->compression == 1) {
    out->body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body_at), bytes.end());
  } else {
    return fail(err, "unknown compression type " + std::to_string(out->compression));
  }
  const std::vector<uint8_t>& b = out->body;
  for (size_t i = 0; i < b.size();) {
    // A nonzero byte is a width by itself; a zero announces a 32-bit width. The bytes 0A 00 2C 01
    // 00 00 give pulses of 10 and 300.
    if (b[i] != 0) {
      out->pulses.push_back(b[i]);
      i += 1;
    } else {
      if (i + 5 > b.size())
        return fail(err, "long run cut short at body offset " + std::to_string(i));
      out->pulses.push_back(le32(&b[i + 1]));
      i += 5;
    }
  }
  return true;
}

bool tw_csw_read_file(const std::string& path, tw_csw_file* out, std::string* err) {
  std::vector<uint8_t> raw;
  if (!tw_read_all(path, &raw)) return fail(err, "cannot read " + path);
  return tw_csw_parse(raw, out, err);
}
