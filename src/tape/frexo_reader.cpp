/*
 * Reads FREXO text line by line into the runs of an image. run() cuts the lines, and line() sends
 * each one on according to whether the header has been seen and a data span is open. Annotations
 * only set the time and speed that later statements use. A data line is held back until the next
 * line shows where it ended, which gives its atoms their spacing. finish() closes every parse,
 * good or bad, and decides what the image keeps.
 */
#include "tape/frexo_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/codes.h"
#include "common/tones.h"

namespace {

// A view into the caller's text, with no terminator of its own, so each use must stay within n.
struct text_line {
  const char* p;
  size_t n;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

text_line trim(text_line l) {
  while (l.n > 0 && is_blank(l.p[0])) ++l.p, --l.n;
  while (l.n > 0 && is_blank(l.p[l.n - 1])) --l.n;
  return l;
}

bool starts_with(text_line l, const char* word) {
  size_t k = std::strlen(word);
  return l.n >= k && std::memcmp(l.p, word, k) == 0;
}

bool equals(text_line l, const char* word) {
  return l.n == std::strlen(word) && std::memcmp(l.p, word, l.n) == 0;
}

// Numbers are parsed from a bounded copy, so strto* never runs past the
// line; the whole token must be the number.
template <class T, size_t N, class Conv>
bool parse_token(text_line l, T* v, Conv conv) {
  // N counts the terminator, so a double may have 64 characters and an int64_t 20, just enough for
  // the 19 digits and sign of the lowest value.
  l = trim(l);
  if (l.n == 0 || l.n >= N) return false;
  char tmp[N];
  std::memcpy(tmp, l.p, l.n);
  tmp[l.n] = '\0';
  char* end = nullptr;
  // strto* sets errno on a range error but does not clear it on success.
  errno = 0;
  const T x = conv(tmp, &end);
  if (end != tmp + l.n || errno == ERANGE) return false;
  *v = x;
  return true;
}

bool parse_double(text_line l, double* v) {
  double d = 0;
  if (!parse_token<double, 65>(l, &d, [](const char* s, char** e) { return std::strtod(s, e); }))
    return false;
  // strtod also takes "inf" and "nan", which would pass through the position arithmetic.
  if (!std::isfinite(d)) return false;
  *v = d;
  return true;
}

bool parse_int64(text_line l, int64_t* v) {
  return parse_token<int64_t, 21>(
      l, v, [](const char* s, char** e) { return static_cast<int64_t>(std::strtoll(s, e, 10)); });
}

// The "[N]" sample position in a line comment, if there is one.
bool comment_position(text_line comment, int64_t* pos) {
  // "# [1234]" gives 1234. Without a bracket pair, or with a bad or out-of-range number, *pos is
  // left alone and the caller picks another position.
  const char* open = static_cast<const char*>(std::memchr(comment.p, '[', comment.n));
  if (!open) return false;
  size_t rest = comment.n - static_cast<size_t>(open - comment.p) - 1;
  const char* close = static_cast<const char*>(std::memchr(open + 1, ']', rest));
  if (!close) return false;
  int64_t v = 0;
  if (!parse_int64(text_line{open + 1, static_cast<size_t>(close - open - 1)}, &v) || v < 0 ||
      v > TW_TAPE_POSITION_MAX)
    return false;
  *pos = v;
  return true;
}

class frexo_parser {
 public:
  frexo_parser(tw_tape_image_t* image, std::string* why) : image_(image), why_(why) {}

  int run(const char* text, size_t len) {
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* line_end = nl ? nl : end;
      text_line l{p, static_cast<size_t>(line_end - p)};
      if (l.n > 0 && l.p[l.n - 1] == '\r') --l.n;
      // Counted before the line is read, so messages number lines from 1.
      ++line_no_;
      if (!line(l)) return finish();
      // Checked after each line, so runs cannot pile up until the end of the text.
      if (image_->runs.size() > tw_tape_limits().runs) {
        fail("the tape is too long");
        return finish();
      }
      p = nl ? nl + 1 : end;
    }
    if (!seen_header_) {
      fail_plain("not a FREXO file (no \"frexo\" header line)");
    } else if (in_data_) {
      fail_plain(tw_tape_reason("truncated: the data span of line %d has no \"end\"", data_line_));
    } else if (image_->data_spans == 0) {
      // The FREXOZ reader searches the reason for "no data spans", so this wording must stay in
      // step with it. fail_plain() sets the damaged code after a header, hence the override that
      // follows.
      fail_plain("holds no data spans");
      rc_ = TW_E_IMAGE;
    }
    return finish();
  }

 private:
  // Damage after the header keeps what the lines before it held; the atoms
  // of a data span whose end is lost take nominal spacing.
  int finish() {
    if (rc_ == TW_E_IMAGE) {
      *image_ = tw_tape_image_t{};
      return rc_;
    }
    // A span is still open here only after a failure or a missing "end", and no later position
    // exists to measure the held line by.
    if (in_data_) flush_pending(nominal_atom());
    if (rc_ == TW_OK && image_->runs.size() > tw_tape_limits().runs) fail("the tape is too long");
    image_->duration = image_->runs.empty() ? 0.0 : image_->runs.back().end;
    return rc_;
  }

  // Returns false, as fail_plain() does, so a handler can report and stop run() in one statement.
  bool fail(const std::string& what) {
    return fail_plain(tw_tape_reason("line %d: %s", line_no_, what.c_str()));
  }
  bool fail_plain(const std::string& what) {
    *why_ = what;
    // The header is the dividing line: before it the text is no image at all, after it the runs
    // already read are worth keeping.
    rc_ = seen_header_ ? TW_E_IMAGE_DAMAGED : TW_E_IMAGE;
    return false;
  }

  bool line(text_line raw) {
    for (size_t i = 0; i < raw.n; ++i) {
      auto c = static_cast<unsigned char>(raw.p[i]);
      if ((c < 32 && c != '\t') || c == 127)
        return seen_header_ ? fail("binary data in the text")
                            : fail_plain("not a FREXO file (binary data)");
    }
    const char* hash = static_cast<const char*>(std::memchr(raw.p, '#', raw.n));
    text_line stmt = trim(text_line{raw.p, hash ? static_cast<size_t>(hash - raw.p) : raw.n});
    // The comment keeps its '#', which the "# Rate:" test relies on. Without one it is an empty
    // view at the line's end. Bytes above 126 are refused only in the statement, so comments may
    // hold them.
    text_line comment{hash ? hash : raw.p + raw.n,
                      hash ? raw.n - static_cast<size_t>(hash - raw.p) : 0};
    for (size_t i = 0; i < stmt.n; ++i)
      if (static_cast<unsigned char>(stmt.p[i]) > 126) return fail("unexpected characters");

    if (!seen_header_) {
      if (starts_with(comment, "# Rate:")) {
        int64_t r = 0;
        if (!parse_int64(text_line{comment.p + 7, comment.n - 7}, &r) || r < 1 ||
            r > TW_TAPE_RATE_MAX)
          return fail("bad sample rate");
        if (r < TW_TAPE_RATE_MIN)
          return fail(tw_tape_reason("sample rate %d Hz is too low for the tape tones",
                                     static_cast<int>(r)));
        image_->rate = static_cast<int>(r);
      }
      if (stmt.n == 0) return true;
      if (!starts_with(stmt, "frexo ") && !equals(stmt, "frexo"))
        return fail_plain("not a FREXO file (no \"frexo\" header line)");
      // Times, silences and atom lengths are all scaled by the rate, so none can be placed without
      // it. A rate in the header line's own comment counts, as it was read just above.
      if (image_->rate == 0) return fail("no \"# Rate:\" line before the header");
      seen_header_ = true;
      return true;
    }
    // Inside a span only atoms, blank lines and "end" are accepted; a leader or an annotation
    // there is an error.
    if (in_data_) return data_line(stmt, comment);
    if (stmt.n == 0) return true;
    if (stmt.p[0] == '/') return annotation(stmt);
    if (starts_with(stmt, "leader ")) return leader(stmt, comment);
    if (starts_with(stmt, "silence ")) return silence(stmt, comment);
    if (equals(stmt, "data") || equals(stmt, "squawk")) {
      in_data_ = true;
      data_line_ = line_no_;
      pending_n_ = 0;
      ++image_->data_spans;
      return true;
    }
    return fail(tw_tape_reason("unexpected \"%.40s\"", std::string(stmt.p, stmt.n).c_str()));
  }

  bool annotation(text_line stmt) {
    if (starts_with(stmt, "/time ")) {
      double t = 0;
      if (!parse_double(text_line{stmt.p + 6, stmt.n - 6}, &t) || t < 0 || t > TW_TAPE_SECONDS_MAX)
        return fail("bad /time");
      // Seconds become samples: 2.5 at a rate of 44100 is 110250.
      time_pos_ = t * image_->rate;
      return true;
    }
    if (starts_with(stmt, "/speed ")) {
      double s = 0;
      if (!parse_double(text_line{stmt.p + 7, stmt.n - 7}, &s)) return fail("bad /speed");
      speed_ = s;
      return true;
    }
    if (starts_with(stmt, "/phase ")) {
      int64_t deg = 0;
      if (!parse_int64(text_line{stmt.p + 7, stmt.n - 7}, &deg)) return fail("bad /phase");
      // The number must parse, but its value is not used.
      return true;
    }
    return true;  // annotations this reader does not know change nothing
  }

  // Samples per atom at the current span's speed; an implausible speed
  // falls back to nominal, since it only spreads positions.
  double nominal_atom() const {
    // A higher speed means shorter atoms: 2 halves them, while 5 is out of range and counts as 1.
    double s = speed_ > 0.25 && speed_ < 4.0 ? speed_ : 1.0;
    return image_->rate / (s * TW_TONE1_HZ_D);
  }

  double span_position(text_line comment) const {
    int64_t pos = 0;
    // A sample comment wins over the last /time, which stays in force until another one replaces
    // it.
    return comment_position(comment, &pos) ? static_cast<double>(pos) : time_pos_;
  }

  bool leader(text_line stmt, text_line comment) {
    int64_t cycles = 0;
    if (!parse_int64(text_line{stmt.p + 7, stmt.n - 7}, &cycles) || cycles < 0 ||
        cycles > TW_TAPE_LEADER_MAX)
      return fail("bad leader cycle count");
    double start = span_position(comment);
    // A leader of zero cycles adds no run, yet it still uses up the /speed before it.
    if (cycles > 0)
      tw_tape_append_run(image_, TW_TAPE_RUN_ONE, cycles, start, start + cycles * nominal_atom());
    speed_ = 1.0;
    return true;
  }

  bool silence(text_line stmt, text_line comment) {
    double seconds = 0;
    if (!parse_double(text_line{stmt.p + 8, stmt.n - 8}, &seconds) || seconds < 0 ||
        seconds > TW_TAPE_SECONDS_MAX)
      return fail("bad silence duration");
    double start = span_position(comment);
    tw_tape_append_run(image_, TW_TAPE_RUN_GAP, 0, start, start + seconds * image_->rate);
    return true;
  }

  bool data_line(text_line stmt, text_line comment) {
    if (equals(stmt, "end")) {
      // The spacing must be taken before speed_ goes back to 1.0, since it depends on this span's
      // speed.
      flush_pending(nominal_atom());
      in_data_ = false;
      speed_ = 1.0;
      return true;
    }
    if (stmt.n == 0) return true;
    for (size_t i = 0; i < stmt.n; ++i)
      if (stmt.p[i] != '-' && stmt.p[i] != '.')
        return fail(tw_tape_reason("unexpected \"%.40s\" in the data span of line %d",
                                   std::string(stmt.p, stmt.n).c_str(), data_line_));
    int64_t pos = 0;
    bool has_pos = comment_position(comment, &pos);
    double here;
    if (has_pos) {
      here = static_cast<double>(pos);
    } else if (pending_n_ > 0) {
      // Without a comment the line starts where the held one ends at nominal spacing.
      here = pending_pos_ + static_cast<double>(pending_n_) * nominal_atom();
    } else {
      here = time_pos_;
    }
    if (pending_n_ > 0) {
      // The distance between two lines is shared among the atoms of the first: 40 atoms held at
      // 1000 and a next line at 1800 give 20 samples each.
      double step = (here - pending_pos_) / static_cast<double>(pending_n_);
      double nominal = nominal_atom();
      // Positions that run backwards or leave a hole mean a damaged
      // comment; nominal spacing keeps the atoms in order.
      if (!(step > 0.25 * nominal && step < 4.0 * nominal)) step = nominal;
      flush_pending(step);
    }
    // Points into the caller's text, which must therefore last until run() returns.
    pending_ = stmt.p;
    pending_n_ = stmt.n;
    pending_pos_ = here;
    return true;
  }

  void flush_pending(double step) {
    // Checked as the runs arrive: one long line must not expand past the
    // limit before the line's end is seen.
    size_t i = 0;
    while (i < pending_n_ && image_->runs.size() <= tw_tape_limits().runs) {
      size_t j = i;
      while (j < pending_n_ && pending_[j] == pending_[i]) ++j;
      // "..--" at 100 with step 20 gives two '1' atoms over 100..140, then two '0' atoms over
      // 140..180. A group that goes on in the next line is merged by tw_tape_append_run.
      double a = pending_pos_ + static_cast<double>(i) * step;
      double b = pending_pos_ + static_cast<double>(j) * step;
      tw_tape_append_run(image_, pending_[i] == '-' ? TW_TAPE_RUN_ZERO : TW_TAPE_RUN_ONE,
                         static_cast<int64_t>(j - i), a, b);
      i = j;
    }
    pending_n_ = 0;
  }

  tw_tape_image_t* image_;
  std::string* why_;
  int rc_ = TW_OK;
  int line_no_ = 0;
  bool seen_header_ = false;
  bool in_data_ = false;
  // Line that opened the current span, for messages about it.
  int data_line_ = 0;
  double time_pos_ = 0.0;
  // Holds for one leader or data span, then returns to 1.0; a silence leaves it as it is.
  double speed_ = 1.0;
  const char* pending_ = nullptr;
  size_t pending_n_ = 0;
  double pending_pos_ = 0.0;
};

}  // namespace

int tw_tape_parse_frexo(const char* text, size_t len, tw_tape_image_t* image, std::string* why) {
  *image = tw_tape_image_t{};
  image->format = tw_tape_image_format::frexo;
  frexo_parser parser(image, why);
  int rc = parser.run(text, len);
  // finish() clears the whole image when the text is not FREXO, so the format is set again.
  image->format = tw_tape_image_format::frexo;
  return rc;
}
