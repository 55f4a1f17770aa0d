#include "output/deflate.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"

namespace {

// zlib's own blocks are allocations of this program too: injected failures
// reach them (a refused one makes the init call fail).
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  return tw_alloc_should_fail() ? Z_NULL : std::calloc(items, size);
}
void zlib_free(voidpf, voidpf p) { std::free(p); }

}  // namespace

int tw_zlib_compress(const uint8_t* src, size_t src_len, bool gzip, uint8_t** out,
                     size_t* out_len) {
  if (src_len > 2147483647u) {
    tw_printf("\nB: %s: srclen is insane (%zu). Cannot continue.", "tw_zlib_compress", src_len);
    return TW_E_BUG;
  }

  z_stream strm{};
  strm.zalloc = zlib_alloc;
  strm.zfree = zlib_free;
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
