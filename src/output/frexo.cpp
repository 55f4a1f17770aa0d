/*
 * Renders spans as FREXO text and writes it to a file, gzip-compressed on request. tw_frexo_text
 * runs put_text twice with the same arguments: a frexo_sink without a buffer counts the bytes,
 * then a second one fills a block of that size. Both passes must therefore produce identical
 * output, so anything added to put_text or put_span has to depend on the arguments alone.
 */
#include "output/frexo.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "compress/deflate.h"
#include "files/file_io.h"
#include "records/settings.h"

namespace {

// The text is produced twice by the same code: first only counting bytes,
// then into a buffer of exactly that size, so nothing is ever reallocated.
struct frexo_sink {
  char* buf = nullptr;  // null while sizing
  size_t size = 0;
  size_t pos = 0;

  // The format attribute counts the hidden this pointer as argument 1, so fmt is 2.
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length without the terminator, so pos advances alike in both passes.
    // Each terminator is overwritten by the next piece of text.
    int n =
        buf ? std::vsnprintf(buf + pos, size - pos, fmt, ap) : std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) pos += static_cast<size_t>(n);
  }
  // Has no limit check of its own: the room was fixed by the sizing pass.
  void put_char(char c) {
    if (buf) buf[pos] = c;
    ++pos;
  }
};

// Arguments are shown with every byte outside printable ASCII as '?', so
// the comment line stays plain ASCII whatever the file names hold.
int put_argument(frexo_sink& out, const char* arg) {
  size_t n = std::strlen(arg);
  char* copy = tw_alloc_should_fail() ? nullptr : static_cast<char*>(std::malloc(n + 1));
  if (!copy) {
    tw_printf("E: Out of memory allocating FREXO CLI tmpbuf\n");
    return TW_E_OOM;
  }
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned type, bytes above 127 could turn negative.
    auto c = static_cast<unsigned char>(arg[i]);
    copy[i] = (c < 32 || c > 126) ? '?' : static_cast<char>(c);
  }
  copy[n] = '\0';
  out.put(" %s", copy);
  std::free(copy);
  return TW_OK;
}

void put_span(frexo_sink& out, const tw_span_t* spans, int i, int rate) {
  const tw_span_t& s = spans[i];
  auto time = static_cast<long long>(tw_span_time(&s));
  // Sample positions become seconds: 66150 at a rate of 44100 prints as 1.500000.
  out.put("/time %lf\n", static_cast<double>(time) / rate);
  switch (s.type) {
    case TW_SPAN_LEADER:
      out.put("/speed %lf\nleader %d   # (cycles) [%lld]\n\n", static_cast<double>(s.speed),
              s.num_cycs, time);
      break;
    case TW_SPAN_SILENT:
      out.put("silence %lf   # (seconds) [%lld]\n\n", static_cast<double>(s.len) / rate, time);
      break;
    case TW_SPAN_DATA: {
      // A phase_ix of -1 means no phase line; otherwise it counts quarter turns, so 2 prints 180.
      if (s.phase_ix != -1) out.put("/phase %d   # (degrees)\n", s.phase_ix * 90);
      out.put("/speed %lf\n%s\n", static_cast<double>(s.speed),
              tw_span_is_squawk(spans, i) ? "squawk" : "data");
      if (s.atoms) {
        long long line_start = 0;
        for (int32_t k = 0; k < s.num_cycs; ++k) {
          // Each text line holds up to 64 atoms and ends with the position of its first one. A
          // span of 70 gives lines of 64 and 6.
          if (k % 64 == 0) line_start = s.atoms[k].smpnum;
          out.put_char(s.atoms[k].value == '0' ? '-' : '.');
          if (k == s.num_cycs - 1 || k % 64 == 63) out.put("   # [%lld] \n", line_start);
        }
      }
      out.put("end\n\n");
      break;
    }
    default: break;  // unknown types keep only their time line
  }
}

// Runs one pass over the whole text; the final "\n" is left to the caller.
int put_text(frexo_sink& out, const tw_span_t* spans, int count, int rate, int argc, char** argv) {
  // The first line is the command line as a comment; a null argument leaves just its space.
  out.put_char('#');
  for (int a = 0; a < argc; ++a) {
    int rc = put_argument(out, argv[a] ? argv[a] : "");
    if (rc) return rc;
  }
  out.put("\n# Rate: %d\n\n", rate);
  out.put("\nfrexo 0.5\n\n");
  for (int i = 0; i < count; ++i) put_span(out, spans, i, rate);
  return TW_OK;
}

}  // namespace

int tw_frexo_text(const tw_span_t* spans, int count, int rate, int argc, char** argv,
                  tw_block<char>* text_out, size_t* len_out) {
  frexo_sink sizing;
  int rc = put_text(sizing, spans, count, rate, argc, argv);
  if (rc) return rc;
  // The extra byte gives the last vsnprintf room for its terminator and later holds the final
  // newline.
  size_t text_len = sizing.pos + 1;

  tw_block<char> text(static_cast<char*>(tw_alloc(text_len)));
  if (!text) {
    tw_printf("E: Out of memory allocating FREXO file buffer.\n");
    return TW_E_OOM;
  }
  frexo_sink writing;
  writing.buf = text.get();
  writing.size = text_len;
  rc = put_text(writing, spans, count, rate, argc, argv);
  if (rc) return rc;
  if (writing.pos + 1 != text_len) {
    tw_printf("B: %s: text size changed between passes (%zu, %zu)\n", "tw_write_frexo", text_len,
              writing.pos + 1);
    return TW_E_BUG;
  }
  // Replaces the terminator, so the text is not a C string and callers must go by the length.
  text.get()[text_len - 1] = '\n';
  *text_out = std::move(text);
  *len_out = text_len;
  return TW_OK;
}

int tw_write_frexo(const tw_span_t* spans, int count, int rate, bool allow_overwrite,
                   const char* filename, bool compress, int argc, char** argv) {
  tw_block<char> text;
  size_t text_len = 0;
  int rc = tw_frexo_text(spans, count, rate, argc, argv, &text, &text_len);
  if (rc) return rc;

  // data only borrows from text or packed, and both live until the file is written.
  const void* data = text.get();
  size_t data_len = text_len;
  tw_block<uint8_t> packed;
  if (compress) {
    tw_printf("Compressing FREXO: %zu -> ", text_len);
    uint8_t* z = nullptr;
    size_t z_len = 0;
    rc = tw_zlib_compress(reinterpret_cast<const uint8_t*>(text.get()), text_len, true, &z, &z_len);
    // Printed before rc is checked so that the progress line is completed on failure too; z_len is
    // then still 0.
    tw_printf("%zu bytes.\n", z_len);
    if (rc) return rc;
    packed.reset(z);
    data = z;
    data_len = z_len;
  }

  rc = tw_write_output_file(filename, data, data_len, allow_overwrite, TW_OPT_OVERWRITE);
  if (rc) return rc;
  tw_printf("Wrote FREXO%s file (%zu bytes): %s\n", compress ? "Z" : "", data_len, filename);
  return TW_OK;
}
