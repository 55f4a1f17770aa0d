/*
 * Turns an input tape image into a tb_tape, a list of '0', '1' and gap runs placed in samples. The
 * content picks the path: gzip data is inflated and read as FREXO text, a CSW signature leads to
 * the pulse reader, and the rest is tried as FREXO text. Text already spells out its atoms and
 * needs only positions, while CSW pulses are collected first and then classified as a whole. Both
 * paths hand their runs to tb_append_run, which looks only at the last run, so runs must arrive in
 * recording order. A failure returns false with a message in err, and the tape may then be partly
 * filled.
 */
#include "blocks/reader.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* tb_format_name(tb_format f) {
  switch (f) {
    case tb_format::frexo:
      return "FREXO";
    case tb_format::frexoz:
      return "FREXOZ";
    case tb_format::csw:
      return "CSW";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can still
  // warn when a new format is not handled.
  return "?";
}

// Runs of one kind merge, so neighbours in the list always differ in kind. Adding 3 '1' atoms at
// 100..160 and then 2 more at 160..200 leaves one run of 5 atoms at 100..200. A hole between two
// merged runs becomes part of the result.
void tb_append_run(tb_tape* tape, char kind, int64_t count, double start, double end) {
  // Keeps every run at zero length or more, whatever positions the input gave.
  if (end < start) end = start;
  if (!tape->runs.empty()) {
    tb_run& last = tape->runs.back();
    if (last.kind == kind) {
      last.count += count;
      // The end only moves forward, so a merged piece that lies earlier cannot shorten the run.
      if (end > last.end) last.end = end;
      return;
    }
    // A run that was given a nominal length may overlap its successor.
    if (last.end > start && start >= last.start) last.end = start;
  }
  tape->runs.push_back(tb_run{start, end, count, kind});
}

namespace {

std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text is cut at 511 characters, since vsnprintf never writes past the buffer and always
// terminates it.
std::string printf_string(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

bool tb_load_file(const char* path, std::vector<uint8_t>* out, std::string* err) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    *err = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = "is a directory, not a file";
    return false;
  }
  // Refuses an oversized file before reading any of it. The read loop checks again, because the
  // file may grow meanwhile and some special files report a size of 0.
  if (static_cast<uint64_t>(st.st_size) > TB_INPUT_LIMIT) {
    *err = "file is too large";
    return false;
  }
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    *err = std::strerror(errno);
    return false;
  }
  out->clear();
  uint8_t buf[1 << 16];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (out->size() + n > TB_INPUT_LIMIT) {
      *err = "file is too large";
      ok = false;
      break;
    }
    out->insert(out->end(), buf, buf + n);
  }
  // Only asked when the loop ended by itself, so the message for a file that is too large is not
  // replaced.
  if (ok && std::ferror(f)) {
    *err = "read error";
    ok = false;
  }
  std::fclose(f);
  return ok;
}

// Inflates one zlib or gzip stream, piece by piece, into out. The limit bounds the output, so a
// small input that expands enormously is stopped early. After a failure, out may still hold the
// part inflated so far.
bool tb_inflate(const uint8_t* data, size_t len, bool gzip, size_t limit, std::vector<uint8_t>* out,
                std::string* err) {
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
    *err = "zlib initialisation failed";
    return false;
  }
  out->clear();
  zs.next_in = const_cast<Bytef*>(data);
  size_t in_left = len;
  uint8_t buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      // Input ran out before the stream ended; rc is then not Z_STREAM_END, and the check after
      // the loop reports the truncation.
      if (in_left == 0) break;
      // zlib counts its input in a uInt, which may be narrower than size_t, so longer input goes
      // in slices of at most 1 GiB.
      uInt chunk = in_left > (1u << 30) ? (1u << 30) : static_cast<uInt>(in_left);
      zs.avail_in = chunk;
      in_left -= chunk;
    }
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      *err = printf_string("compressed data is damaged (zlib: %s)", zs.msg ? zs.msg : "error");
      inflateEnd(&zs);
      return false;
    }
    size_t got = sizeof buf - zs.avail_out;
    // Tested before the insert, so out never holds more than limit bytes.
    if (out->size() + got > limit) {
      *err = "uncompressed data is too large";
      inflateEnd(&zs);
      return false;
    }
    out->insert(out->end(), buf, buf + got);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    *err = "compressed data is truncated";
    return false;
  }
  return true;
}

// ---- FREXO text ----

namespace {

// A view into the text being parsed: it owns nothing and has no terminating zero, so C string
// functions must not be used on it directly.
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
  // N counts the terminator, so a token may have at most N - 1 characters. The 21 used for
  // integers leaves room for 20, just enough for the smallest int64_t with its sign.
  l = trim(l);
  if (l.n == 0 || l.n >= N) return false;
  char tmp[N];
  std::memcpy(tmp, l.p, l.n);
  tmp[l.n] = '\0';
  char* end = nullptr;
  // strto* sets errno on a range error but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  const T x = conv(tmp, &end);
  if (end != tmp + l.n || errno == ERANGE) return false;
  *v = x;
  return true;
}

bool parse_double(text_line l, double* v) {
  double d = 0;
  if (!parse_token<double, 65>(l, &d, [](const char* s, char** e) { return std::strtod(s, e); })) return false;
  // strtod also accepts "inf" and "nan", which would spoil every position computed from them.
  if (!std::isfinite(d)) return false;
  *v = d;
  return true;
}

bool parse_int64(text_line l, int64_t* v) {
  return parse_token<int64_t, 21>(l, v, [](const char* s, char** e) { return static_cast<int64_t>(std::strtoll(s, e, 10)); });
}

// The "[N]" sample position in a line comment, if there is one.
bool comment_position(text_line comment, int64_t* pos) {
  // Looks at the first '[' and the first ']' after it. If the text between is not a number in
  // range, the line simply counts as having no position and parsing goes on.
  const char* open = static_cast<const char*>(std::memchr(comment.p, '[', comment.n));
  if (!open) return false;
  size_t rest = comment.n - static_cast<size_t>(open - comment.p) - 1;
  const char* close = static_cast<const char*>(std::memchr(open + 1, ']', rest));
  if (!close) return false;
  int64_t v = 0;
  if (!parse_int64(text_line{open + 1, static_cast<size_t>(close - open - 1)}, &v) || v < 0 ||
      v > TB_POSITION_MAX)
    return false;
  *pos = v;
  return true;
}

// Reads the text line by line. Before the "frexo" header only comments and the rate count; after
// it, a line is either a statement or, between "data" and "end", a row of atoms. Atom rows are
// held back by one line, because the position of the next row tells how long the atoms of this one
// are.
class frexo_parser {
 public:
  frexo_parser(tb_tape* tape, std::string* err) : tape_(tape), err_(err) {}

  bool run(const char* text, size_t len) {
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* line_end = nl ? nl : end;
      text_line l{p, static_cast<size_t>(line_end - p)};
      // Accepts CR LF line ends; a '\r' elsewhere in the line is rejected as binary data.
      if (l.n > 0 && l.p[l.n - 1] == '\r') --l.n;
      ++line_no_;
      if (!line(l)) return false;
      // Checked after each line, so an oversized tape stops the parse early instead of using up
      // memory first.
      if (tape_->runs.size() > TB_RUNS_MAX) return fail("the tape is too long");
      p = nl ? nl + 1 : end;
    }
    if (!seen_header_) return fail_plain("not a FREXO file (no \"frexo\" header line)");
    if (in_data_)
      return fail_plain(printf_string("truncated: the data span of line %d has no \"end\"",
                                      data_line_));
    if (tape_->data_spans == 0) return fail_plain("holds no data spans");
    // Gaps and leaders count too, as they are runs like the others.
    tape_->duration = tape_->runs.empty() ? 0.0 : tape_->runs.back().end;
    return true;
  }

 private:
  bool fail(const std::string& what) {
    *err_ = printf_string("line %d: %s", line_no_, what.c_str());
    return false;
  }
  bool fail_plain(const std::string& what) {
    *err_ = what;
    return false;
  }

  bool line(text_line raw) {
    // Bytes from 128 up pass this test, so comments may hold non-ASCII text; the statement part is
    // tested separately below.
    for (size_t i = 0; i < raw.n; ++i) {
      auto c = static_cast<unsigned char>(raw.p[i]);
      if ((c < 32 && c != '\t') || c == 127)
        return seen_header_ ? fail("binary data in the text")
                            : fail_plain("not a FREXO file (binary data)");
    }
    const char* hash = static_cast<const char*>(std::memchr(raw.p, '#', raw.n));
    text_line stmt = trim(text_line{raw.p, hash ? static_cast<size_t>(hash - raw.p) : raw.n});
    // Without a '#' the comment is empty but still points to the end of the line, so the searches
    // in it get a valid pointer and a length of 0.
    text_line comment{hash ? hash : raw.p + raw.n, hash ? raw.n - static_cast<size_t>(hash - raw.p) : 0};
    for (size_t i = 0; i < stmt.n; ++i)
      if (static_cast<unsigned char>(stmt.p[i]) > 126) return fail("unexpected characters");

    if (!seen_header_) {
      // Read before the statement, so the rate may even stand in a comment on the header line
      // itself. Once the header is seen, later "# Rate:" lines are not looked at, and the rate
      // stays fixed for all positions.
      if (starts_with(comment, "# Rate:")) {
        int64_t r = 0;
        if (!parse_int64(text_line{comment.p + 7, comment.n - 7}, &r) || r < 1 || r > TB_RATE_MAX)
          return fail("bad sample rate");
        if (r < TB_RATE_MIN)
          return fail(printf_string("sample rate %d Hz is too low for the tape tones",
                                    static_cast<int>(r)));
        tape_->rate = static_cast<int>(r);
      }
      if (stmt.n == 0) return true;
      if (!starts_with(stmt, "frexo ") && !equals(stmt, "frexo"))
        return fail_plain("not a FREXO file (no \"frexo\" header line)");
      // Each position and atom length is derived from the rate, so no span may be read without
      // one.
      if (tape_->rate == 0) return fail("no \"# Rate:\" line before the header");
      seen_header_ = true;
      return true;
    }
    if (in_data_) return data_line(stmt, comment);
    if (stmt.n == 0) return true;
    if (stmt.p[0] == '/') return annotation(stmt);
    if (starts_with(stmt, "leader ")) return leader(stmt, comment);
    if (starts_with(stmt, "silence ")) return silence(stmt, comment);
    // Both words open a span of atoms and are treated alike.
    if (equals(stmt, "data") || equals(stmt, "squawk")) {
      in_data_ = true;
      data_line_ = line_no_;
      // No row of an earlier span may be measured against the first row of this one.
      pending_n_ = 0;
      ++tape_->data_spans;
      return true;
    }
    return fail(printf_string("unexpected \"%.40s\"", std::string(stmt.p, stmt.n).c_str()));
  }

  bool annotation(text_line stmt) {
    if (starts_with(stmt, "/time ")) {
      double t = 0;
      if (!parse_double(text_line{stmt.p + 6, stmt.n - 6}, &t) || t < 0 || t > TB_SECONDS_MAX)
        return fail("bad /time");
      // Kept in samples: 2.5 s at 44100 Hz becomes 110250. It stays in force until the next /time
      // and places spans whose comment gives no position.
      time_pos_ = t * tape_->rate;
      return true;
    }
    if (starts_with(stmt, "/speed ")) {
      double s = 0;
      if (!parse_double(text_line{stmt.p + 7, stmt.n - 7}, &s)) return fail("bad /speed");
      // Holds for the next leader or data span, both of which set it back to 1.0 when done; a
      // silence leaves it as it is.
      speed_ = s;
      return true;
    }
    if (starts_with(stmt, "/phase ")) {
      int64_t deg = 0;
      // The value is checked but not used, as atoms are placed without regard to phase.
      if (!parse_int64(text_line{stmt.p + 7, stmt.n - 7}, &deg)) return fail("bad /phase");
      return true;
    }
    return true;  // annotations this reader does not know change nothing
  }

  // Samples per atom at the current span's speed; an implausible speed
  // falls back to nominal, since it only spreads positions.
  double nominal_atom() const {
    double s = speed_ > 0.25 && speed_ < 4.0 ? speed_ : 1.0;
    // A faster tape has shorter atoms. At 48000 Hz with a 2400 Hz tone an atom takes 20 samples at
    // speed 1.0 and 10 at speed 2.0.
    return tape_->rate / (s * TB_F1);
  }

  // The comment's position wins, since it is given directly in samples; /time is the fallback.
  double span_position(text_line comment) const {
    int64_t pos = 0;
    return comment_position(comment, &pos) ? static_cast<double>(pos) : time_pos_;
  }

  bool leader(text_line stmt, text_line comment) {
    int64_t cycles = 0;
    if (!parse_int64(text_line{stmt.p + 7, stmt.n - 7}, &cycles) || cycles < 0 ||
        cycles > TB_LEADER_MAX)
      return fail("bad leader cycle count");
    double start = span_position(comment);
    // One cycle of the leader tone is one '1' atom, so the cycle count serves as the atom count. A
    // leader of no cycles adds no run but still uses up the /speed before it.
    if (cycles > 0)
      tb_append_run(tape_, TB_RUN_ONE, cycles, start, start + cycles * nominal_atom());
    speed_ = 1.0;
    return true;
  }

  bool silence(text_line stmt, text_line comment) {
    double seconds = 0;
    if (!parse_double(text_line{stmt.p + 8, stmt.n - 8}, &seconds) || seconds < 0 ||
        seconds > TB_SECONDS_MAX)
      return fail("bad silence duration");
    double start = span_position(comment);
    // A gap holds no atoms, so its count is 0 and only its start and end matter. Even a silence of
    // 0 seconds adds a run and so separates the tones around it.
    tb_append_run(tape_, TB_RUN_GAP, 0, start, start + seconds * tape_->rate);
    return true;
  }

  bool data_line(text_line stmt, text_line comment) {
    if (equals(stmt, "end")) {
      // The last row has no successor to measure it by and gets nominal spacing. This must come
      // before speed_ is reset, as nominal_atom depends on it.
      flush_pending(nominal_atom());
      in_data_ = false;
      speed_ = 1.0;
      return true;
    }
    if (stmt.n == 0) return true;
    for (size_t i = 0; i < stmt.n; ++i)
      if (stmt.p[i] != '-' && stmt.p[i] != '.')
        return fail(printf_string("unexpected \"%.40s\" in the data span of line %d",
                                  std::string(stmt.p, stmt.n).c_str(), data_line_));
    int64_t pos = 0;
    bool has_pos = comment_position(comment, &pos);
    double here;
    if (has_pos) {
      here = static_cast<double>(pos);
    } else if (pending_n_ > 0) {
      // A row without a position is taken to follow the held row at nominal spacing, which makes
      // the step below come out as nominal.
      here = pending_pos_ + static_cast<double>(pending_n_) * nominal_atom();
    } else {
      here = time_pos_;
    }
    if (pending_n_ > 0) {
      // With 40 atoms held at 1000 and this row at 1800, the step is 20 samples. Had this row been
      // at 9000, the step of 200 would exceed four times a nominal 20, and 20 would be used.
      double step = (here - pending_pos_) / static_cast<double>(pending_n_);
      double nominal = nominal_atom();
      // Positions that run backwards or leave a hole mean a damaged
      // comment; nominal spacing keeps the atoms in order.
      if (!(step > 0.25 * nominal && step < 4.0 * nominal)) step = nominal;
      flush_pending(step);
    }
    // Points into the caller's text without copying it, so that text must stay in place for the
    // whole parse.
    pending_ = stmt.p;
    pending_n_ = stmt.n;
    pending_pos_ = here;
    return true;
  }

  // Cuts the held row into stretches of equal symbols, '-' for '0' atoms and '.' for '1' atoms.
  // The row "--..." at 1000 with a step of 20 gives two '0' atoms at 1000..1040 and three '1'
  // atoms at 1040..1100. A stretch that goes on from the previous row is joined to it by
  // tb_append_run.
  void flush_pending(double step) {
    size_t i = 0;
    while (i < pending_n_) {
      size_t j = i;
      while (j < pending_n_ && pending_[j] == pending_[i]) ++j;
      double a = pending_pos_ + static_cast<double>(i) * step;
      double b = pending_pos_ + static_cast<double>(j) * step;
      tb_append_run(tape_, pending_[i] == '-' ? TB_RUN_ZERO : TB_RUN_ONE,
                    static_cast<int64_t>(j - i), a, b);
      i = j;
    }
    pending_n_ = 0;
  }

  tb_tape* tape_;
  std::string* err_;
  int line_no_ = 0;
  bool seen_header_ = false;
  bool in_data_ = false;
  int data_line_ = 0;
  double time_pos_ = 0.0;
  double speed_ = 1.0;
  const char* pending_ = nullptr;
  size_t pending_n_ = 0;
  double pending_pos_ = 0.0;
};

}  // namespace

// Resets the tape first, then fills it directly while parsing, so its contents count only when
// this returns true.
bool tb_parse_frexo(const char* text, size_t len, tb_tape* tape, std::string* err) {
  *tape = tb_tape{};
  tape->format = tb_format::frexo;
  frexo_parser parser(tape, err);
  return parser.run(text, len);
}

// ---- CSW ----

namespace {

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Pulses become atoms in two passes. The first follows the tape speed: a
// running estimate of the atom length (one pulse of a '0' atom, or two of
// a '1' atom) from pulses judged against windows centred on it. The second
// cuts each stretch between gaps into atoms at the least total cost: a
// pulse alone is a '0' atom when it is near the atom length; two pulses
// are a '1' atom when together they are near it and alike. Judging pulses
// in context keeps the atoms right where their edges have moved by a
// third of a pulse, which no window on a single pulse can.
class pulse_atoms {
 public:
  pulse_atoms(tb_tape* tape, double rate) : tape_(tape), nominal_(rate / TB_F1) {}

  void pulse(uint32_t len) { pulses_.push_back(len); }

  // False when there is no pulse at all.
  bool finish() {
    if (pulses_.empty()) return false;
    // Has to run first, as is_gap and both cost functions read the estimates it stores.
    track_speed();
    size_t i = 0;
    double pos = 0.0;
    while (i < pulses_.size()) {
      if (is_gap(i)) {
        double p = pulses_[i];
        tb_append_run(tape_, TB_RUN_GAP, 0, pos, pos + p);
        pos += p;
        ++i;
        continue;
      }
      // Pulse i is no gap, so j ends up past it and every segment holds at least one pulse.
      size_t j = i;
      while (j < pulses_.size() && !is_gap(j)) ++j;
      pos = segment(i, j, pos);
      i = j;
    }
    // pos has summed every pulse, including gaps and dropped ones, so it is the full length of the
    // recording.
    tape_->duration = pos;
    return true;
  }

 private:
  // Compared with cost_zero, this is a relative error of about 0.45: a lone pulse shorter than
  // 0.55 or longer than 1.45 atoms is cheaper to drop than to call a '0' atom.
  static constexpr double DROP_COST = 0.2;  // a pulse that is no atom at all

  bool is_gap(size_t i) const {
    double a = atom_[i];
    // With an atom of 20 samples, pulses above 44 or below 4 are gaps. A very short spike thus
    // breaks the tone just as silence does. track_speed uses the same bounds, so gaps do not
    // affect the estimate.
    return pulses_[i] > 2.2 * a || pulses_[i] < 0.2 * a;
  }

  void track_speed() {
    atom_.resize(pulses_.size());
    double a = nominal_;
    double pending = -1.0;  // first pulse of a possible '1' atom
    for (size_t i = 0; i < pulses_.size(); ++i) {
      // Stored before the update, so each pulse is judged by an estimate made from earlier pulses
      // only.
      atom_[i] = static_cast<float>(a);
      double p = pulses_[i];
      if (p > 2.2 * a || p < 0.2 * a) {
        pending = -1.0;
        continue;
      }
      double sample = -1.0;
      // The pulse of a '0' atom is about one atom long and each pulse of a '1' atom about half, so
      // 0.75 lies midway. A long pulse also discards a waiting half, so halves are not paired
      // across it.
      if (p > 0.75 * a) {
        sample = p;
        pending = -1.0;
      } else if (pending < 0) {
        pending = p;
      } else {
        sample = pending + p;
        pending = -1.0;
      }
      if (sample > 0) {
        // Moves a sixteenth of the way to the sample: from 20, a sample of 24 gives 20.25. One bad
        // pulse hardly matters, while a lasting change of speed is followed.
        a += (sample - a) * 0.0625;
        // The limits keep a noisy stretch from pulling the estimate so far that real atoms would
        // later be taken for gaps.
        if (a < 0.6 * nominal_) a = 0.6 * nominal_;
        if (a > 1.6 * nominal_) a = 1.6 * nominal_;
      }
    }
  }

  // The squared relative error, so the cost does not depend on rate or speed: 18 samples against
  // an atom of 20 cost 0.01.
  double cost_zero(size_t i) const {
    double a = atom_[i];
    double e = (pulses_[i] - a) / a;
    return e * e;
  }
  // Reads the pulse after i, so the caller must make sure there is one. For an atom of 20, pulses
  // of 8 and 13 cost 0.0025 for their sum and 0.125 for their difference.
  double cost_one(size_t i) const {
    double a = atom_[i];
    double p = pulses_[i], q = pulses_[i + 1];
    double e = (p + q - a) / a, d = (p - q) / a;
    return e * e + 2.0 * d * d;
  }

  // Pulses [from, to) hold no gap; returns the position after them.
  double segment(size_t from, size_t to, double pos) {
    size_t n = to - from;
    choice_.assign(n, 0);
    // Least cost of the pulses from k to the end, for k + 1 and k + 2.
    double next1 = 0.0, next2 = 0.0;
    // Works from the last pulse back, so the best cost of everything after k is known when k is
    // decided. The choices are 0 for a '0' atom, 1 for a pair and 2 for a drop. For pulses 10, 10,
    // 20 and an atom of 20, the last costs 0 as a '0' atom, the middle one is best dropped at 0.2,
    // and the first then pairs with the middle one at a total of 0.
    for (size_t k = n; k-- > 0;) {
      size_t i = from + k;
      double best = cost_zero(i) + next1;
      uint8_t pick = 0;
      if (DROP_COST + next1 < best) {
        best = DROP_COST + next1;
        pick = 2;
      }
      // The last pulse has no partner, so a pair never reaches into the gap behind the segment.
      if (k + 1 < n) {
        double pair = cost_one(i) + next2;
        if (pair < best) {
          best = pair;
          pick = 1;
        }
      }
      choice_[k] = pick;
      // next2 must take the old next1 before next1 is overwritten.
      next2 = next1;
      next1 = best;
    }
    // Follows the choices forwards. The choice stored for the second pulse of a pair is skipped,
    // as it applied only if that pulse began an atom.
    for (size_t k = 0; k < n;) {
      double p = pulses_[from + k];
      if (choice_[k] == 1) {
        double q = pulses_[from + k + 1];
        tb_append_run(tape_, TB_RUN_ONE, 1, pos, pos + p + q);
        pos += p + q;
        k += 2;
        continue;
      }
      // A dropped pulse leaves a hole in its run, as a lost atom does.
      if (choice_[k] == 0) tb_append_run(tape_, TB_RUN_ZERO, 1, pos, pos + p);
      // A dropped pulse still takes up its time, so later atoms keep their true positions.
      pos += p;
      ++k;
    }
    return pos;
  }

  tb_tape* tape_;
  double nominal_;              // samples per atom at nominal speed
  std::vector<uint32_t> pulses_;
  std::vector<float> atom_;     // estimated atom length at each pulse
  std::vector<uint8_t> choice_;
};

}  // namespace

bool tb_parse_csw(const uint8_t* data, size_t len, tb_tape* tape, std::string* err) {
  *tape = tb_tape{};
  tape->format = tb_format::csw;
  static const char magic[] = "Compressed Square Wave\x1a";
  if (len < 23 || std::memcmp(data, magic, 23) != 0) {
    *err = "not a CSW file";
    return false;
  }
  // Makes sure both version bytes can be read before the header layout is chosen by them.
  if (len < 0x19) {
    *err = "truncated CSW header";
    return false;
  }
  uint8_t major = data[0x17], minor = data[0x18];
  uint32_t rate = 0, header_pulses = 0;
  uint8_t compression = 0;
  size_t body_at = 0;
  bool has_count = false;
  if (major == 2) {
    if (len < 0x34) {
      *err = "truncated CSW header";
      return false;
    }
    rate = get_u32(data + 0x19);
    header_pulses = get_u32(data + 0x1D);
    compression = data[0x21];
    // The byte at 0x23 gives the length of a header extension, which is skipped: 16 bytes of it
    // put the body at 0x44.
    body_at = 0x34 + static_cast<size_t>(data[0x23]);
    has_count = true;
  } else if (major == 1) {
    if (len < 0x20) {
      *err = "truncated CSW header";
      return false;
    }
    // Version 1 has a shorter header with a 16-bit rate and no pulse count, so has_count stays
    // false and the final comparison is left out.
    rate = static_cast<uint32_t>(data[0x19]) | static_cast<uint32_t>(data[0x1A]) << 8;
    compression = data[0x1B];
    body_at = 0x20;
  } else {
    *err = printf_string("unsupported CSW version %u.%02u", major, minor);
    return false;
  }
  if (body_at > len) {
    *err = "truncated CSW header";
    return false;
  }
  if (rate < 1 || rate > TB_RATE_MAX) {
    *err = printf_string("illegal sample rate %u in the CSW header", rate);
    return false;
  }
  if (rate < TB_RATE_MIN) {
    *err = printf_string("sample rate %u Hz is too low for the tape tones", rate);
    return false;
  }
  // Type 1 is a plain run-length body; type 2, the same body packed with zlib, is accepted only in
  // version 2.
  if (compression != 1 && !(compression == 2 && major == 2)) {
    *err = printf_string("unknown CSW compression type %u", compression);
    return false;
  }
  tape->rate = static_cast<int>(rate);

  std::vector<uint8_t> inflated;
  const uint8_t* body = data + body_at;
  size_t body_len = len - body_at;
  if (compression == 2) {
    std::string why;
    if (!tb_inflate(body, body_len, false, TB_INFLATE_LIMIT, &inflated, &why)) {
      *err = "CSW body: " + why;
      return false;
    }
    // From here body points into inflated, which must outlive the loop below.
    body = inflated.data();
    body_len = inflated.size();
  }

  pulse_atoms atoms(tape, rate);
  uint64_t pulses = 0;
  for (size_t i = 0; i < body_len;) {
    uint32_t p = body[i++];
    // A byte from 1 to 255 is a pulse length in samples; 0 announces a longer one in the next four
    // bytes, lowest first. The bytes 00 2C 01 00 00 are one pulse of 300 samples.
    if (p == 0) {
      if (body_len - i < 4) {
        *err = "CSW body is truncated (a long pulse without its length)";
        return false;
      }
      p = get_u32(body + i);
      i += 4;
      if (p == 0) continue;  // holds no time; nothing to classify
    }
    atoms.pulse(p);
    ++pulses;
  }
  if (!atoms.finish()) {
    *err = "CSW file holds no pulses";
    return false;
  }
  if (tape->runs.size() > TB_RUNS_MAX) {
    *err = "the tape is too long";
    return false;
  }
  // Catches a run-length body cut between two pulses, which the loop above cannot notice by
  // itself.
  if (has_count && pulses != header_pulses) {
    *err = printf_string("CSW body holds %llu pulses, its header says %u (truncated?)",
                         static_cast<unsigned long long>(pulses), header_pulses);
    return false;
  }
  return true;
}

bool tb_parse_image(const uint8_t* data, size_t len, tb_tape* tape, std::string* err) {
  if (len == 0) {
    *err = "file is empty";
    return false;
  }
  if (len >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    std::vector<uint8_t> text;
    std::string why;
    if (!tb_inflate(data, len, true, TB_INFLATE_LIMIT, &text, &why)) {
      *err = "FREXOZ: " + why;
      return false;
    }
    if (!tb_parse_frexo(reinterpret_cast<const char*>(text.data()), text.size(), tape, err))
      return false;
    // Set after the parse, because tb_parse_frexo resets the tape and marks it as plain FREXO.
    tape->format = tb_format::frexoz;
    return true;
  }
  // Compares one byte less than tb_parse_csw does, so a file with the right name but a wrong byte
  // after it is reported as a bad CSW file, not as bad FREXO text.
  if (len >= 22 && std::memcmp(data, "Compressed Square Wave", 22) == 0)
    return tb_parse_csw(data, len, tape, err);
  return tb_parse_frexo(reinterpret_cast<const char*>(data), len, tape, err);
}

bool tb_read_image(const char* path, tb_tape* tape, std::string* err) {
  std::vector<uint8_t> bytes;
  if (!tb_load_file(path, &bytes, err)) return false;
  return tb_parse_image(bytes.data(), bytes.size(), tape, err);
}
