/*
 * Inflates a zlib or gzip stream through one 64 KiB stack buffer, handing each piece to a
 * callback; the vector form only supplies a callback that appends, so both share the limit and
 * damage checks.
 */
#include "compress/inflate.h"

#include <zlib.h>

#include "common/codes.h"

int tw_tape_inflate_each(const uint8_t* data, size_t len, bool gzip, size_t limit,
                         const std::function<bool(const uint8_t*, size_t)>& sink,
                         std::string* why) {
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
    *why = "zlib initialisation failed";
    return TW_E_ZLIB_INIT;
  }
  zs.next_in = const_cast<Bytef*>(data);
  size_t in_left = len, handed = 0;
  uint8_t buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      if (in_left == 0) break;
      // zlib counts input in a uInt, which a large size_t would overflow: 2.5 GiB goes in as 1, 1
      // and 0.5 GiB.
      uInt chunk = in_left > (1u << 30) ? (1u << 30) : static_cast<uInt>(in_left);
      zs.avail_in = chunk;
      in_left -= chunk;
    }
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // Tested before the sink runs: with a limit of 100000, a first piece of 65536 is handed on and
    // a second of 40000 is withheld whole.
    if (handed + got > limit) {
      *why = "uncompressed data is too large";
      inflateEnd(&zs);
      return TW_E_IMAGE_DAMAGED;
    }
    handed += got;
    if (got > 0 && !sink(buf, got)) {
      inflateEnd(&zs);
      return TW_OK;
    }
    // Checked after the sink has had the piece, so bytes decoded ahead of the damage still reach
    // the caller.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      *why = std::string("compressed data is damaged (zlib: ") + (zs.msg ? zs.msg : "error") + ")";
      inflateEnd(&zs);
      return TW_E_IMAGE_DAMAGED;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    *why = "compressed data is truncated";
    return TW_E_IMAGE_DAMAGED;
  }
  return TW_OK;
}

int tw_tape_inflate(const uint8_t* data, size_t len, bool gzip, size_t limit,
                    std::vector<uint8_t>* out, std::string* why) {
  out->clear();
  return tw_tape_inflate_each(
      data, len, gzip, limit,
      [out](const uint8_t* p, size_t n) {
        out->insert(out->end(), p, p + n);
        return true;
      },
      why);
}
