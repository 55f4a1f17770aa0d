/*
 * Turns the atoms of all spans into a CSW file. tw_write_csw measures the distance from each atom
 * to the next, across span borders too, and the earlier atom's value decides whether it becomes
 * one pulse or two. csw_append_run encodes each pulse into a growing buffer. The finished body is
 * compressed with zlib, and only then is the uncompressed header put in front, because it needs
 * the final pulse count. Any error ends the job before an output file is written.
 */
#include "output/csw.h"

#include <algorithm>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/little_endian.h"
#include "common/version.h"
#include "compress/deflate.h"
#include "files/file_io.h"
#include "records/settings.h"

namespace {

constexpr int64_t kU32Max = 4294967295LL;

// Room grows by about a thousand bytes while the body is small and by half
// its size once it is large, so long tapes are not copied over and over.
bool csw_grow(uint8_t** body, size_t* capacity, size_t base_step) {
  // With a base of 1001 the capacity goes 0, 1001, 2002, 3003, then 4504, where half the size
  // first exceeds the base. On failure *body and *capacity keep their old values, and the caller
  // still has to free the buffer.
  size_t step = *capacity / 2 > base_step ? *capacity / 2 : base_step;
  auto* grown = static_cast<uint8_t*>(tw_realloc(*body, *capacity, *capacity + step));
  if (!grown) {
    tw_printf("E: Out of memory appending CSW bytes.\n");
    return false;
  }
  *body = grown;
  *capacity += step;
  return true;
}

}  // namespace

// h must have room for TW_CSW_HEADER_LEN (0x34) bytes: the program name starts at 0x24 and fills
// the last 16. The signature is copied without a terminator.
void tw_csw_header(uint8_t* h, int rate, uint32_t pulses, const char* app) {
  std::memcpy(h, "Compressed Square Wave", 22);
  h[0x16] = 0x1A;
  h[0x17] = 2;  // major version
  h[0x18] = 0;  // minor version
  tw_put_le32(h + 0x19, static_cast<uint32_t>(rate));
  tw_put_le32(h + 0x1D, pulses);
  h[0x21] = 2;     // Z-RLE
  h[0x22] = 0x01;  // first pulse high
  h[0x23] = 0;     // no header extension
  std::memset(h + 0x24, 0, 16);
  // Shorter names keep the zero padding from the memset; a name of 16 or more characters is cut
  // and has no terminator.
  std::memcpy(h + 0x24, app, std::min<size_t>(std::strlen(app), 16));
}

// Lengths 1 to 255 take one byte. Longer ones take a zero byte and a 32-bit little-endian count,
// so 300 becomes 00 2C 01 00 00. A length of zero must be refused because its byte would read as
// that escape.
int csw_append_run(uint8_t** body, size_t* capacity, size_t* fill, int64_t pulse) {
  if (pulse < 1) {
    tw_printf("E: csw_append_run: zero or negative run_len (%lld)\n",
              static_cast<long long>(pulse));
    return TW_E_CSW_ATOMS;
  }
  if (pulse > kU32Max) {
    tw_printf("E: csw_append_run: run_len would overflow u32 (%lld)\n",
              static_cast<long long>(pulse));
    return TW_E_CSW_PULSE;
  }
  if (pulse <= 255) {
    if (*fill + 1 >= *capacity && !csw_grow(body, capacity, 1001)) return TW_E_OOM;
    (*body)[(*fill)++] = static_cast<uint8_t>(pulse);
  } else {
    // One growth is enough, since it adds at least 1005 bytes and this run takes five.
    if (*fill + 5 >= *capacity && !csw_grow(body, capacity, 1005)) return TW_E_OOM;
    (*body)[(*fill)++] = 0x00;
    tw_put_le32(*body + *fill, static_cast<uint32_t>(pulse));
    *fill += 4;
  }
  return TW_OK;
}

int tw_write_csw(const char* filename, const tw_span_t* spans, int count, int rate, int64_t frames,
                 bool allow_overwrite) {
  uint8_t* raw_body = nullptr;
  size_t capacity = 0;
  size_t fill = 0;
  long long singles = 0, pairs = 0, samples = 0;
  uint32_t pulses = 0;
  const tw_atom_t* prev = nullptr;

  // For the error paths while raw_body is a bare pointer; tw_block takes the buffer over after the
  // last pulse.
  auto free_body = [&] {
    tw_free(raw_body);
    raw_body = nullptr;
  };

  for (int i = 0; i < count; ++i) {
    const tw_span_t& s = spans[i];
    const char* type_name = tw_span_type_name(s.type);
    auto time = static_cast<long long>(tw_span_time(&s));
    if (s.num_cycs < 1 || !s.atoms) {
      tw_printf("B: %s [%lld]: span %d (%s): bad cycle count (%d)\n", "tw_write_csw", time, i,
                type_name, s.num_cycs);
      free_body();
      return TW_E_BUG;
    }
    int rc = TW_OK;
    for (int32_t k = 0; k < s.num_cycs && rc == TW_OK; ++k) {
      const tw_atom_t* atom = &s.atoms[k];
      if (s.type == TW_SPAN_SILENT && (s.num_cycs > 3 || s.num_cycs < 2)) {
        tw_printf(s.num_cycs > 3
                      ? "E: span %d (start %lld) is silent, but has excessive num cycs (has %d)\n"
                      : "E: span %d (start %lld) is silent, but has too few cycs (has %d)\n",
                  i, static_cast<long long>(s.start), s.num_cycs);
        rc = TW_E_BUG;
        break;
      }
      // The very first atom has nothing before it, so it is only remembered. prev is not reset
      // between spans, which lets a span's last atom reach to the first atom of the next.
      if (!prev) {
        prev = atom;
        continue;
      }
      int64_t d = atom->smpnum - prev->smpnum;
      if (d < 1) {
        tw_printf("E: [%lld] span %d (%s, start %lld, len %lld): adjacent cycs w/same smpnum :/\n",
                  static_cast<long long>(prev->smpnum), i, type_name, time,
                  static_cast<long long>(s.len));
        rc = TW_E_CSW_ATOMS;
      } else if (d == 1) {
        // A distance of 1 cannot be split in two: d / 2 would be 0, which csw_append_run refuses.
        tw_printf("B: %s: span %d: cyclen < 2 (cycle %d; smps [%lld, %lld])\n", "tw_write_csw", i,
                  k, static_cast<long long>(prev->smpnum), static_cast<long long>(atom->smpnum));
        rc = TW_E_CSW_ATOMS;
      } else if (d > kU32Max) {
        tw_printf("B: %s: span %d: len_samples would overflow u32!\n", "tw_write_csw", i);
        rc = TW_E_CSW_GAP;
      } else if (prev->value == '0') {
        rc = csw_append_run(&raw_body, &capacity, &fill, d);
        ++singles;
        pulses += 1;
      } else if (prev->value == '1') {
        // The second half takes the odd sample, so nothing is lost: a distance of 7 gives pulses
        // of 3 and 4.
        rc = csw_append_run(&raw_body, &capacity, &fill, d / 2);
        if (rc == TW_OK) rc = csw_append_run(&raw_body, &capacity, &fill, d - d / 2);
        ++pairs;
        pulses += 2;
      } else {
        tw_printf("B: %s: [%lld]: bad cyctype %c, span %d (%s): S and L were abolished!\n",
                  "tw_write_csw", static_cast<long long>(prev->smpnum), prev->value, i, type_name);
        rc = TW_E_BUG;
      }
      if (rc == TW_OK) {
        // This total stops at the last atom; the closing pulse is added to pulses but not to
        // samples or singles.
        samples += d;
        prev = atom;
      }
    }
    if (rc) {
      tw_printf("E: [%lld] breaking on %s span %d due to error %u\n", time, type_name, i,
                static_cast<unsigned>(rc));
      free_body();
      return rc;
    }
  }

  // The last atom's pulse runs to the end of the recording.
  if (!prev) {
    // Reached when count is 0 or less. Nothing has been appended, so there is no buffer to free.
    tw_printf("B: %s: no spans to write\n", "tw_write_csw");
    return TW_E_BUG;
  }
  // One pulse whatever the atom's value. frames must lie beyond the last atom, otherwise the
  // length is below 1 and the whole write fails.
  int rc = csw_append_run(&raw_body, &capacity, &fill, frames - prev->smpnum);
  if (rc) {
    free_body();
    return rc;
  }
  pulses += 1;
  tw_block<uint8_t> body(raw_body);
  raw_body = nullptr;

  tw_printf("CSW: singles %lld; pairs %lld; pulses %u; samples %lld.\n", singles, pairs, pulses,
            samples);
  tw_flush();

  tw_printf("Compressing CSW body: %zu -> ", fill);
  tw_flush();
  uint8_t* z = nullptr;
  size_t z_len = 0;
  // false selects zlib framing rather than gzip.
  rc = tw_zlib_compress(body.get(), fill, false, &z, &z_len);
  body.reset();
  if (rc) return rc;
  tw_block<uint8_t> packed(z);
  tw_printf("%zu bytes.\n", z_len);

  tw_block<uint8_t> image(static_cast<uint8_t*>(tw_alloc(TW_CSW_HEADER_LEN + z_len)));
  if (!image) {
    tw_printf("E: Out of memory allocating CSW file buffer.\n");
    return TW_E_OOM;
  }
  tw_csw_header(image.get(), rate, pulses, TW_VERSION_TEXT);
  std::memcpy(image.get() + TW_CSW_HEADER_LEN, packed.get(), z_len);
  packed.reset();

  rc = tw_write_output_file(filename, image.get(), TW_CSW_HEADER_LEN + z_len, allow_overwrite,
                            TW_OPT_OVERWRITE);
  if (rc) return rc;
  tw_printf("Wrote type %u CSW: %s\n", 2u, filename);
  return TW_OK;
}
