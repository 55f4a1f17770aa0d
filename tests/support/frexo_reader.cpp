/*
 * Splits the text into lines and parses them in one forward pass: a fixed six-line head, then
 * spans until a closing empty line. A single cursor serves the whole parse; it is peeked at to
 * choose a form and advanced to consume a line, and error line numbers come from its position. The
 * file entry point loads raw bytes, inflates them if they begin with the gzip magic, and hands the
 * text to the same parser.
 */
#include "frexo_reader.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Exact printf round trips: a number is accepted only in the form the
// writer's format produces.
bool parse_f6(const std::string& s, double* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return false;
  // Large enough for every finite double: at most 309 digits before the point, plus a sign, the
  // point and six decimals.
  char buf[512];
  // Printing the value again decides: "1.500000" passes, while "1.5" and "1.5000000" are refused.
  std::snprintf(buf, sizeof buf, "%f", *v);
  return s == buf;
}

// The same round trip for integers: "+5", "007" and " 5" print back differently and fail. strtoll
// clamps values beyond 64 bits, so those do not match their text either.
bool parse_i64(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0') return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, *v);
  return s == buf;
}

bool parse_int(const std::string& s, int* v) {
  int64_t x = 0;
  // A refused value leaves *v untouched here, whereas the two parsers above may store a number
  // before refusing it.
  if (!parse_i64(s, &x) || x < INT32_MIN || x > INT32_MAX) return false;
  *v = static_cast<int>(x);
  return true;
}

bool starts_with(const std::string& s, const char* p) {
  return s.compare(0, std::strlen(p), p) == 0;
}

bool ends_with(const std::string& s, const char* p) {
  size_t n = std::strlen(p);
  // The size test must come first, since s.size() - n would wrap around for a shorter string.
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// "PREFIX<value>SUFFIX" -> value text.
bool between(const std::string& s, const char* prefix, const char* suffix, std::string* mid) {
  size_t a = std::strlen(prefix), b = std::strlen(suffix);
  // Demanding room for both texts keeps prefix and suffix from overlapping. An empty middle passes
  // here and is refused later by the number parsers.
  if (s.size() < a + b || !starts_with(s, prefix) || !ends_with(s, suffix)) return false;
  *mid = s.substr(a, s.size() - a - b);
  return true;
}

// "<number>   # (unit) [<pos>]"
bool number_with_pos(const std::string& rest, const char* unit, std::string* num, int64_t* pos) {
  // With unit "seconds", "1.500000   # (seconds) [441]" splits into "1.500000" and 441. The tag
  // ends in "[" and the text must end in "]", so the length computed for the position cannot go
  // below zero.
  std::string tag = std::string("   # (") + unit + ") [";
  size_t at = rest.find(tag);
  if (at == std::string::npos || !ends_with(rest, "]")) return false;
  *num = rest.substr(0, at);
  std::string p = rest.substr(at + tag.size(), rest.size() - at - tag.size() - 1);
  return parse_i64(p, pos);
}

// Holds the lines without their line breaks. A final break adds no extra line, so "a\n\n" gives
// "a" and "". Callers must check done() before peek() or take(), which do not check bounds.
class line_reader {
 public:
  explicit line_reader(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        unterminated_ = true;
        lines_.push_back(text.substr(start));
        break;
      }
      lines_.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  }
  bool unterminated() const { return unterminated_; }
  bool done() const { return next_ >= lines_.size(); }
  size_t remaining() const { return lines_.size() - next_; }
  const std::string& peek() const { return lines_[next_]; }
  const std::string& take() { return lines_[next_++]; }
  int number() const { return static_cast<int>(next_); }  // 1-based number of the last taken line

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool unterminated_ = false;
};

// Always returns false, so a caller can report and leave in one statement; err may be null.
bool fail(std::string* err, int line, const std::string& what) {
  if (err) *err = "line " + std::to_string(line) + ": " + what;
  return false;
}

}  // namespace

std::vector<std::string> tw_frexo_file::data_atoms() const {
  std::vector<std::string> out;
  for (const tw_frexo_span& s : spans)
    if (s.is_data()) out.push_back(s.atoms);
  return out;
}

bool tw_frexo_parse(const std::string& text, tw_frexo_file* out, std::string* err) {
  *out = tw_frexo_file{};
  line_reader in(text);
  if (in.unterminated()) return fail(err, 0, "text does not end with a line break");
  // Consumes one line that must match exactly. On a mismatch the error is already filled in, so
  // callers just return false.
  auto expect = [&](const char* want) -> bool {
    if (in.done()) return fail(err, in.number() + 1, std::string("missing \"") + want + "\"");
    const std::string& l = in.take();
    if (l != want)
      return fail(err, in.number(), "expected \"" + std::string(want) + "\", got \"" + l + "\"");
    return true;
  };

  if (in.done() || !starts_with(in.peek(), "#")) return fail(err, 1, "missing comment head");
  out->command_line = in.take().substr(1);
  // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
  // is unsigned, the second catches them.
  for (char c : out->command_line)
    if (c < 32 || c > 126) return fail(err, 1, "unprintable byte in the command line");
  std::string v;
  if (in.done() || !between(in.take(), "# Rate: ", "", &v) || !parse_int(v, &out->rate))
    return fail(err, in.number(), "bad rate line");
  if (!expect("") || !expect("") || !expect("frexo 0.5") || !expect("")) return false;

  // Each pass reads one span, beginning at its "/time" line, or the closing empty line that ends
  // the parse.
  while (true) {
    if (in.done()) return fail(err, in.number() + 1, "missing final empty line");
    if (in.peek().empty()) {
      in.take();
      if (!in.done()) return fail(err, in.number() + 1, "text after the final empty line");
      return true;
    }
    tw_frexo_span s;
    const std::string& tl = in.take();
    s.line = in.number();
    if (!between(tl, "/time ", "", &v) || !parse_f6(v, &s.time))
      return fail(err, s.line, "expected \"/time\", got \"" + tl + "\"");
    if (in.done()) return fail(err, in.number() + 1, "missing final empty line");

    // A copy, because l is reassigned as further lines of the span are taken.
    std::string l = in.peek();
    if (starts_with(l, "silence ")) {
      in.take();
      if (!number_with_pos(l.substr(8), "seconds", &v, &s.pos) || !parse_f6(v, &s.seconds))
        return fail(err, in.number(), "bad silence line \"" + l + "\"");
      s.kind = tw_frexo_kind::silence;
      if (!expect("")) return false;
    } else if (starts_with(l, "/speed ") || starts_with(l, "/phase ")) {
      in.take();
      // The phase line is optional but must come directly before the speed line; without it
      // phase_deg stays -1.
      if (starts_with(l, "/phase ")) {
        if (!between(l, "/phase ", "   # (degrees)", &v) || !parse_int(v, &s.phase_deg))
          return fail(err, in.number(), "bad phase line \"" + l + "\"");
        if (in.done()) return fail(err, in.number() + 1, "missing speed line");
        l = in.take();
        if (!starts_with(l, "/speed "))
          return fail(err, in.number(), "expected \"/speed\" after \"/phase\"");
      }
      if (!parse_f6(l.substr(7), &s.speed))
        return fail(err, in.number(), "bad speed line \"" + l + "\"");
      if (in.done()) return fail(err, in.number() + 1, "missing span line");
      l = in.take();
      if (starts_with(l, "leader ")) {
        if (s.phase_deg != -1) return fail(err, in.number(), "phase line on a leader span");
        if (!number_with_pos(l.substr(7), "cycles", &v, &s.pos) || !parse_int(v, &s.cycles))
          return fail(err, in.number(), "bad leader line \"" + l + "\"");
        s.kind = tw_frexo_kind::leader;
        if (!expect("")) return false;
      } else if (l == "data" || l == "squawk") {
        s.kind = l == "data" ? tw_frexo_kind::data : tw_frexo_kind::squawk;
        // Starting at 64 lets the first atom line through. After that, a line shorter than 64
        // atoms may be followed only by "end".
        size_t last_len = 64;
        while (true) {
          if (in.done()) return fail(err, in.number() + 1, "missing \"end\"");
          l = in.take();
          if (l == "end") break;
          if (last_len != 64) return fail(err, in.number(), "atom line after a short one");
          // n is the number of atoms, since they run up to the first other character. A line
          // without its position comment gives npos and is refused.
          size_t n = l.find_first_not_of("-.");
          if (n == 0 || n == std::string::npos || n > 64)
            return fail(err, in.number(), "bad atom line \"" + l + "\"");
          int64_t p = 0;
          if (!between(l.substr(n), "   # [", "] ", &v) || !parse_i64(v, &p))
            return fail(err, in.number(), "bad atom line comment \"" + l + "\"");
          // "-.." becomes "011".
          for (size_t k = 0; k < n; ++k) s.atoms.push_back(l[k] == '-' ? '0' : '1');
          s.line_pos.push_back(p);
          last_len = n;
        }
        // A span with no atom lines keeps pos at -1.
        if (!s.line_pos.empty()) s.pos = s.line_pos[0];
        if (!expect("")) return false;
      } else {
        return fail(err, in.number(), "unknown span line \"" + l + "\"");
      }
    } else if (!starts_with(l, "/time ") && !l.empty()) {
      // A "/time" line followed by another one or by an empty line is accepted. That next line is
      // not consumed, so the span keeps kind other and the next pass reads the line.
      return fail(err, in.number() + 1, "unexpected line \"" + l + "\"");
    }
    // Spans stored here stay in *out even if a later line makes the parse fail.
    out->spans.push_back(std::move(s));
  }
}

bool tw_gunzip(const std::vector<uint8_t>& in, std::string* out, std::string* err) {
  out->clear();
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    if (err) *err = "inflateInit2 failed";
    return false;
  }
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc = Z_OK;
  // Truncated input ends the loop too: once inflate can make no progress it returns Z_BUF_ERROR
  // instead of Z_OK.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Input left after the stream end counts as failure, which also refuses a second gzip member.
  bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!ok && err)
    *err = rc == Z_STREAM_END ? "bytes after the gzip stream" : "bad or truncated gzip stream";
  return ok;
}

bool tw_read_all(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool tw_frexo_read_file(const std::string& path, tw_frexo_file* out, std::string* err) {
  std::vector<uint8_t> raw;
  if (!tw_read_all(path, &raw)) {
    if (err) *err = "cannot read " + path;
    return false;
  }
  std::string text;
  // The content decides, not the file name.
  if (raw.size() >= 2 && raw[0] == 0x1f && raw[1] == 0x8b) {
    if (!tw_gunzip(raw, &text, err)) return false;
  } else {
    text.assign(raw.begin(), raw.end());
  }
  return tw_frexo_parse(text, out, err);
}
