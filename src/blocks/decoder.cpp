#include "blocks/decoder.h"

#include <algorithm>
#include <set>

uint16_t tb_crc16(const uint8_t* data, size_t len, uint16_t crc) {
  for (size_t i = 0; i < len; ++i) {
    crc ^= static_cast<uint16_t>(data[i]) << 8;
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

namespace {

// Header bytes after the name and its terminator: load 4, exec 4, number 2,
// length 2, flags 1, next file 4.
constexpr size_t FIELDS_LEN = 17;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Cuts the byte stream into blocks.
class block_parser {
 public:
  explicit block_parser(tb_decoded* out) : out_(out) {}

  // `sync_ok`: the byte follows carrier or a gap, so it may open a block.
  void byte(size_t ev, uint8_t v, bool sync_ok) {
    if (state_ != state::idle && sync_ok && v == TB_SYNC_BYTE) {
      cut();  // a new block begins where the last one broke off
    }
    switch (state_) {
      case state::idle:
        if (v == TB_SYNC_BYTE && sync_ok) {
          state_ = state::name;
          hdr_.clear();
          sync_ev_ = ev;
        }
        return;
      case state::name:
        hdr_.push_back(v);
        if (v == 0) {
          if (hdr_.size() == 1) {
            state_ = state::idle;  // a name has at least one character
            return;
          }
          open_block(ev);
          state_ = state::fields;
        } else if (hdr_.size() > TB_NAME_MAX) {
          state_ = state::idle;
        }
        return;
      case state::fields:
        claim(ev);
        hdr_.push_back(v);
        if (hdr_.size() == name_len_ + 1 + FIELDS_LEN + 2) header_done();
        return;
      case state::data:
        claim(ev);
        if (cur().data.size() < cur().length) {
          cur().data.push_back(v);
        } else {
          crc_.push_back(v);
          if (crc_.size() == 2) data_done();
        }
        return;
    }
  }

  // Silence, or the end of the recording: whatever block is open is short.
  void cut() {
    if (state_ == state::fields) {
      fill_fields();
    } else if (state_ == state::data) {
      finish_data_crc();
    }
    state_ = state::idle;
  }

 private:
  enum class state { idle, name, fields, data };

  tb_block& cur() { return out_->blocks.back(); }

  void claim(size_t ev) { out_->events[ev].block = static_cast<int32_t>(out_->blocks.size() - 1); }

  void open_block(size_t ev) {
    tb_block b;
    name_len_ = hdr_.size() - 1;
    b.name.assign(hdr_.begin(), hdr_.end() - 1);
    b.start = out_->events[sync_ev_].start;
    out_->blocks.push_back(std::move(b));
    for (size_t e = sync_ev_; e <= ev; ++e)
      if (out_->events[e].kind == TB_EV_BYTE) claim(e);
  }

  // Whatever fields arrived before a cut are kept; the rest stay zero.
  void fill_fields() {
    uint8_t f[FIELDS_LEN + 2] = {};
    std::copy(hdr_.begin() + static_cast<std::ptrdiff_t>(name_len_ + 1), hdr_.end(), f);
    tb_block& b = cur();
    b.load = le32(f);
    b.exec = le32(f + 4);
    b.number = le16(f + 8);
    b.length = le16(f + 10);
    b.flags = f[12];
    b.next_file = le32(f + 13);
    b.header_crc_read = static_cast<uint16_t>(f[17] << 8 | f[18]);
    b.header_crc_calc = tb_crc16(hdr_.data(), hdr_.size() < name_len_ + 1 + FIELDS_LEN
                                                  ? hdr_.size()
                                                  : name_len_ + 1 + FIELDS_LEN);
  }

  void header_done() {
    fill_fields();
    tb_block& b = cur();
    b.header_complete = true;
    b.header_ok = b.header_crc_read == b.header_crc_calc;
    if (b.length == 0) {
      b.data_complete = true;
      state_ = state::idle;
      return;
    }
    crc_.clear();
    state_ = state::data;
  }

  void finish_data_crc() {
    tb_block& b = cur();
    b.data_crc_calc = tb_crc16(b.data.data(), b.data.size());
    b.data_crc_bytes = static_cast<uint8_t>(crc_.size());
    if (crc_.size() == 2) b.data_crc_read = static_cast<uint16_t>(crc_[0] << 8 | crc_[1]);
    b.data_crc = b.data_complete && b.data_crc_read == b.data_crc_calc ? tb_crc::ok : tb_crc::bad;
  }

  void data_done() {
    cur().data_complete = true;
    finish_data_crc();
    state_ = state::idle;
  }

  tb_decoded* out_;
  state state_ = state::idle;
  std::vector<uint8_t> hdr_;  // name, terminator, fields, header CRC
  std::vector<uint8_t> crc_;
  size_t name_len_ = 0;
  size_t sync_ev_ = 0;
};

struct timed_bit {
  uint8_t v;
  double start, end;
};

// Frames bits into 8N1 bytes: a 0-bit starts a byte, eight data bits
// follow LSB first, then a 1 stop bit. A missing stop bit rejects the start
// bit, and the search for a start bit resumes right after it.
class framer {
 public:
  framer(tb_decoded* out, block_parser* blocks) : out_(out), blocks_(blocks) {}

  bool idle() const { return n_ == 0; }

  void bit(const timed_bit& b) {
    if (n_ == 0) {
      if (b.v) {
        carrier(2, b.start, b.end);
        ++idle_bits_;
      } else {
        buf_[n_++] = b;
      }
      return;
    }
    buf_[n_++] = b;
    if (n_ < 10) return;
    if (buf_[9].v) {
      uint8_t value = 0;
      for (int k = 0; k < 8; ++k) value |= static_cast<uint8_t>(buf_[1 + k].v << k);
      n_ = 0;
      byte(value, buf_[0].start, buf_[9].end);
      return;
    }
    timed_bit again[9];
    std::copy(buf_ + 1, buf_ + 10, again);
    n_ = 0;
    junk(buf_[0]);
    for (const timed_bit& a : again) bit(a);
  }

  // Idle 1-bits in bulk (the long runs of leader).
  void ones(int64_t n, double start, double step) {
    while (n > 0 && n_ > 0) {
      bit(timed_bit{1, start, start + 2 * step});
      start += 2 * step;
      --n;
    }
    if (n > 0) {
      carrier(2 * n, start, start + 2 * static_cast<double>(n) * step);
      idle_bits_ += n;
    }
  }

  // A leftover '1' atom between bits: carrier if nothing is being framed.
  void odd_one(double start, double end) {
    if (n_ == 0) carrier(1, start, end);
  }

  void gap(double start, double end) {
    abandon();
    blocks_->cut();
    push(TB_EV_GAP, start, end);
    after_gap_ = true;
    idle_bits_ = 0;
  }

  void finish() {
    abandon();
    blocks_->cut();
  }

 private:
  // A byte that cannot be finished: its bits framed into nothing.
  void abandon() {
    for (int k = 0; k < n_; ++k) {
      if (buf_[k].v)
        carrier(2, buf_[k].start, buf_[k].end);
      else
        junk(buf_[k]);
    }
    n_ = 0;
  }

  void junk(const timed_bit& b) {
    ++out_->junk_bits;
    if (!out_->events.empty() && out_->events.back().kind == TB_EV_JUNK) {
      out_->events.back().end = b.end;
    } else {
      push(TB_EV_JUNK, b.start, b.end);
    }
    idle_bits_ = 0;
    after_gap_ = false;
  }

  void carrier(int64_t cycles, double start, double end) {
    if (!out_->events.empty() && out_->events.back().kind == TB_EV_CARRIER) {
      out_->events.back().cycles += cycles;
      out_->events.back().end = end;
    } else {
      push(TB_EV_CARRIER, start, end).cycles = cycles;
    }
  }

  void byte(uint8_t value, double start, double end) {
    bool sync_ok = after_gap_ || idle_bits_ >= TB_SYNC_IDLE_BITS;
    tb_event& e = push(TB_EV_BYTE, start, end);
    e.value = value;
    ++out_->bytes;
    idle_bits_ = 0;
    after_gap_ = false;
    blocks_->byte(out_->events.size() - 1, value, sync_ok);
  }

  tb_event& push(uint8_t kind, double start, double end) {
    out_->events.push_back(tb_event{start, end, 0, -1, kind, 0});
    return out_->events.back();
  }

  tb_decoded* out_;
  block_parser* blocks_;
  timed_bit buf_[10];
  int n_ = 0;
  int64_t idle_bits_ = 0;
  bool after_gap_ = true;  // the start of the recording counts as a gap
};

void feed_run(const tb_run& r, framer* f) {
  if (r.kind == TB_RUN_GAP) {
    f->gap(r.start, r.end);
    return;
  }
  if (r.count <= 0) return;
  double step = (r.end - r.start) / static_cast<double>(r.count);
  int64_t bits = r.count / 2;
  if (r.kind == TB_RUN_ONE) {
    f->ones(bits, r.start, step);
  } else {
    for (int64_t i = 0; i < bits; ++i) {
      double a = r.start + static_cast<double>(2 * i) * step;
      f->bit(timed_bit{0, a, a + 2 * step});
    }
  }
  // An odd run has lost or gained an atom; the left-over one is dropped so
  // that the next run pairs from its own start.
  if (r.count % 2 && r.kind == TB_RUN_ONE) f->odd_one(r.end - step, r.end);
}

void add_missing(tb_file* f, uint32_t from, uint32_t to) {
  if (from > to) return;
  f->missing.emplace_back(static_cast<uint16_t>(from), static_cast<uint16_t>(to));
  f->missing_count += static_cast<int64_t>(to - from + 1);
}

// A damaged header's number cannot be trusted; within its file it takes the
// place after the last good header before it, or before the next one.
void infer_slots(tb_decoded* d, const tb_file& f) {
  const size_t n = f.blocks.size();
  std::vector<int64_t> slot(n, -1);
  int64_t prev = -1;
  for (size_t k = 0; k < n; ++k) {
    const tb_block& b = d->blocks[static_cast<size_t>(f.blocks[k])];
    if (b.header_ok) {
      prev = slot[k] = b.number;
    } else if (prev >= 0) {
      slot[k] = ++prev;
    }
  }
  int64_t next = -1;
  for (size_t k = n; k-- > 0;) {
    const tb_block& b = d->blocks[static_cast<size_t>(f.blocks[k])];
    if (b.header_ok) {
      next = b.number;
    } else if (slot[k] < 0 && next > 0) {
      slot[k] = --next;
    }
  }
  for (size_t k = 0; k < n; ++k) {
    tb_block& b = d->blocks[static_cast<size_t>(f.blocks[k])];
    b.slot = slot[k] >= 0 && slot[k] <= 0xFFFF ? static_cast<uint16_t>(slot[k]) : b.number;
  }
}

// Blocks follow each other within a file with rising numbers; a new name,
// a number that does not rise, or a block after the last one starts a new
// file. A block whose header is damaged stays with the file it came in,
// unless that file has had its last block.
void group_files(tb_decoded* d) {
  int open = -1;
  for (size_t i = 0; i < d->blocks.size(); ++i) {
    tb_block& b = d->blocks[i];
    bool fresh = open < 0 || d->files[static_cast<size_t>(open)].last_found;
    if (!fresh && b.header_ok) {
      const tb_file& f = d->files[static_cast<size_t>(open)];
      fresh = b.name != f.name || (f.any_good_header && b.number <= f.max_number);
    }
    if (fresh) {
      d->files.emplace_back();
      d->files.back().name = b.name;
      open = static_cast<int>(d->files.size() - 1);
    }
    tb_file& f = d->files[static_cast<size_t>(open)];
    b.file = open;
    f.blocks.push_back(static_cast<int>(i));
    if (!b.header_ok) continue;
    if (!f.any_good_header) {
      f.name = b.name;
      f.load = b.load;
      f.exec = b.exec;
    }
    f.any_good_header = true;
    f.max_number = std::max(f.max_number, b.number);
    if (b.last()) {
      f.last_found = true;
      f.last_number = b.number;
    }
  }

  for (tb_file& f : d->files) {
    infer_slots(d, f);
    std::set<uint16_t> good, seen;
    bool all_good = true;
    for (int bi : f.blocks) {
      const tb_block& b = d->blocks[static_cast<size_t>(bi)];
      seen.insert(b.slot);
      if (b.good()) {
        good.insert(b.slot);
        f.bytes += b.length;
      } else {
        all_good = false;
      }
    }
    for (uint16_t n : seen)
      if (!good.count(n)) f.bad.push_back(n);
    if (f.any_good_header) {
      uint32_t top = f.last_found ? f.last_number : f.max_number;
      uint32_t next = 0;
      for (uint16_t n : seen) {  // ascending
        if (n > top) break;
        if (n > next) add_missing(&f, next, static_cast<uint32_t>(n) - 1);
        next = static_cast<uint32_t>(n) + 1;
      }
      if (next <= top) add_missing(&f, next, top);
    }
    f.complete = all_good && f.last_found && f.missing_count == 0;
  }
}

}  // namespace

void tb_decode(const tb_tape& tape, tb_decoded* out) {
  *out = tb_decoded{};
  out->rate = tape.rate;
  out->duration = tape.duration;
  block_parser blocks(out);
  framer f(out, &blocks);
  for (const tb_run& r : tape.runs) feed_run(r, &f);
  f.finish();
  group_files(out);
  for (const tb_block& b : out->blocks) (b.good() ? out->good_blocks : out->bad_blocks)++;
  for (const tb_file& f2 : out->files) {
    out->missing_blocks += f2.missing_count;
    if (f2.complete) ++out->complete_files;
  }
}

int tb_decoded_status(const tb_decoded& d) {
  if (d.blocks.empty() || d.bad_blocks > 0 || d.missing_blocks > 0) return 1;
  return d.complete_files == static_cast<int>(d.files.size()) ? 0 : 1;
}
