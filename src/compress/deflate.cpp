#include "compress/deflate.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"

// zlib's own blocks are allocations of this program too: injected failures
// reach them (a refused one makes the init call fail).
voidpf tw_zlib_alloc(voidpf, uInt items, uInt size) {
  return tw_alloc_should_fail() ? Z_NULL : std::calloc(items, size);
}
void tw_zlib_free(voidpf, voidpf p) { std::free(p); }

namespace {

// A long zlib body is deflated in pieces of a fixed size on every thread,
// as parallel gzip tools do: each piece a raw deflate stream primed with
// the window before it and ended by a sync flush (the last by the final
// block), so the pieces joined are one valid stream. The size never
// depends on the thread count, so neither do the bytes; a body of one
// piece comes out exactly as from a single deflate.
constexpr size_t kPiece = 256 * 1024;
constexpr size_t kWindow = 32768;
constexpr size_t kGroup = 32;  // pieces whose zlib states are alive at once

int compress_pieces(const uint8_t* src, size_t src_len, uint8_t** out, size_t* out_len) {
  const size_t count = (src_len + kPiece - 1) / kPiece;
  struct piece_t {
    z_stream strm;
    uint8_t* buf;
    size_t cap;
    size_t len;
    int rc;
    uLong adler;
  };
  tw_block<piece_t> pieces(static_cast<piece_t*>(tw_calloc(count * sizeof(piece_t))));
  if (!pieces) {
    tw_printf("\nE: Out of memory enlarging zlib compress buffer.\n");
    return TW_E_OOM;
  }
  piece_t* pc = pieces.get();
  auto piece_len = [&](size_t i) {
    const size_t off = i * kPiece;
    return off + kPiece < src_len ? kPiece : src_len - off;
  };
  auto release = [&]() {
    for (size_t i = 0; i < count; i++) tw_free(pc[i].buf);
  };
  int result = TW_OK;
  for (size_t g = 0; g < count && result == TW_OK; g += kGroup) {
    const size_t stop = g + kGroup < count ? g + kGroup : count;
    // States and blocks are made here, on the calling thread, in piece
    // order; deflate itself allocates nothing.
    size_t inited = g;
    for (size_t i = g; i < stop && result == TW_OK; i++) {
      z_stream& z = pc[i].strm;
      z.zalloc = tw_zlib_alloc;
      z.zfree = tw_zlib_free;
      if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        result = TW_E_ZLIB_INIT;
        break;
      }
      inited = i + 1;
      const size_t off = i * kPiece;
      const size_t len = piece_len(i);
      if (i > 0) deflateSetDictionary(&z, src + off - kWindow, kWindow);
      // The bound of one finished stream, and room for the flush marker.
      pc[i].cap = deflateBound(&z, len) + 16;
      pc[i].buf = static_cast<uint8_t*>(tw_alloc(pc[i].cap));
      if (pc[i].buf == nullptr) {
        tw_printf("\nE: Out of memory enlarging zlib compress buffer.\n");
        result = TW_E_OOM;
      }
    }
    if (result == TW_OK) {
      tw_parallel_for(static_cast<int64_t>(stop - g), [&](int64_t k) {
        const size_t i = g + static_cast<size_t>(k);
        const size_t off = i * kPiece;
        const size_t len = piece_len(i);
        piece_t& p = pc[i];
        p.strm.next_in = const_cast<Bytef*>(src + off);
        p.strm.avail_in = static_cast<uInt>(len);
        p.strm.next_out = p.buf;
        p.strm.avail_out = static_cast<uInt>(p.cap);
        p.rc = deflate(&p.strm, i + 1 == count ? Z_FINISH : Z_SYNC_FLUSH);
        p.len = p.cap - p.strm.avail_out;
        // The flush is complete only when room was left over.
        if (p.strm.avail_in != 0 || p.strm.avail_out == 0) p.rc = Z_BUF_ERROR;
        p.adler = adler32(adler32(0L, Z_NULL, 0), src + off, static_cast<uInt>(len));
      });
      for (size_t i = g; i < stop && result == TW_OK; i++) {
        const int want = i + 1 == count ? Z_STREAM_END : Z_OK;
        if (pc[i].rc != want) {
          tw_printf("\nE: zlib compression failed (code %u).\n", static_cast<unsigned>(pc[i].rc));
          result = TW_E_ZLIB;
        }
      }
    }
    for (size_t i = g; i < inited; i++) deflateEnd(&pc[i].strm);
  }
  if (result != TW_OK) {
    release();
    return result;
  }

  size_t total = 2 + 4;
  for (size_t i = 0; i < count; i++) total += pc[i].len;
  auto* block = static_cast<uint8_t*>(tw_alloc(total));
  if (block == nullptr) {
    tw_printf("\nE: Out of memory enlarging zlib compress buffer.\n");
    release();
    return TW_E_OOM;
  }
  // The header deflateInit writes at level 9, the pieces, the Adler-32 of
  // the whole body.
  block[0] = 0x78;
  block[1] = 0xda;
  size_t at = 2;
  uLong adler = adler32(0L, Z_NULL, 0);
  for (size_t i = 0; i < count; i++) {
    std::memcpy(block + at, pc[i].buf, pc[i].len);
    at += pc[i].len;
    adler = adler32_combine(adler, pc[i].adler, static_cast<z_off_t>(piece_len(i)));
  }
  release();
  for (int b = 0; b < 4; b++) block[at + b] = static_cast<uint8_t>(adler >> (24 - 8 * b));
  *out = block;
  *out_len = total;
  return TW_OK;
}

}  // namespace

int tw_zlib_compress(const uint8_t* src, size_t src_len, bool gzip, uint8_t** out,
                     size_t* out_len) {
  if (src_len > 2147483647u) {
    tw_printf("\nB: %s: srclen is insane (%zu). Cannot continue.", "tw_zlib_compress", src_len);
    return TW_E_BUG;
  }
  if (!gzip && src_len > kPiece) return compress_pieces(src, src_len, out, out_len);

  z_stream strm{};
  strm.zalloc = tw_zlib_alloc;
  strm.zfree = tw_zlib_free;
  // The macros pass the header's own version string and sizeof(z_stream),
  // so the stream matches whichever zlib we were built against.
  int rc =
      gzip ? deflateInit2(&strm, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) : deflateInit(&strm, 9);
  if (rc != Z_OK) return TW_E_ZLIB_INIT;

  strm.next_in = const_cast<Bytef*>(src);
  strm.avail_in = static_cast<uInt>(src_len);

  uint8_t* block = nullptr;
  size_t cap = 0;
  size_t produced = 0;
  do {
    if (produced == cap) {
      // A block as large as the source holds ordinary output in one call;
      // only incompressible data needs it doubled. An empty source would
      // otherwise never get any room.
      size_t new_cap = cap ? cap * 2 : (src_len ? src_len : 64);
      auto* grown = static_cast<uint8_t*>(tw_realloc(block, cap, new_cap));
      if (!grown) {
        tw_printf("\nE: Out of memory enlarging zlib compress buffer.\n");
        deflateEnd(&strm);
        tw_free(block);
        return TW_E_OOM;
      }
      block = grown;
      cap = new_cap;
    }
    size_t room = cap - produced;
    if (room > UINT_MAX) room = UINT_MAX;
    strm.next_out = block + produced;
    strm.avail_out = static_cast<uInt>(room);
    rc = deflate(&strm, Z_FINISH);
    produced += room - strm.avail_out;
  } while (strm.avail_out == 0);
  deflateEnd(&strm);

  if (strm.avail_in != 0) {
    tw_printf("\nE: zlib compression failed -- strm.avail_in != 0.\n");
    tw_free(block);
    return TW_E_ZLIB;
  }
  if (rc != Z_STREAM_END) {
    tw_printf("\nE: zlib compression failed (code %u).\n", static_cast<unsigned>(rc));
    tw_free(block);
    return TW_E_ZLIB;
  }
  *out = block;
  *out_len = produced;
  return TW_OK;
}
