#include "tape/blocks.h"

#include <algorithm>
#include <cstdio>

#include "tape/files.h"

std::string tw_tape_name_text(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 32 && c <= 126 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    }
  }
  return out;
}

namespace {

// Cuts the byte stream into blocks, one byte at a time; a finished or cut
// block is handed to `sink`.
class block_parser {
 public:
  explicit block_parser(const tw_tape_stream_t& s) : s_(s) {}

  bool idle() const { return state_ == state::idle; }
  // No block is open whose header passed its CRC: a sync byte whose own
  // header checks may open one here.
  bool may_resync() const {
    return state_ == state::idle || state_ == state::name || state_ == state::fields ||
           !cur_.header_ok;
  }

  // `sync_ok`: the byte follows carrier or a gap, so it may open a block.
  void byte(size_t ev, bool sync_ok) {
    const uint8_t v = s_.events[ev].value;
    if (state_ != state::idle && sync_ok && v == TW_TAPE_SYNC_BYTE) {
      cut();  // a new block begins where the last one broke off
    }
    switch (state_) {
      case state::idle:
        if (v == TW_TAPE_SYNC_BYTE && sync_ok) {
          state_ = state::name;
          hdr_.assign(1, v);
          sync_ev_ = ev;
        }
        return;
      case state::name:
        hdr_.push_back(v);
        if (v == 0) {
          if (hdr_.size() == 2) {
            state_ = state::idle;  // a name has at least one character
            return;
          }
          open_block(ev);
          state_ = state::fields;
        } else if (hdr_.size() > 1 + TW_TAPE_NAME_MAX) {
          state_ = state::idle;
        }
        return;
      case state::fields:
        cur_.events.push_back(static_cast<int32_t>(ev));
        hdr_.push_back(v);
        if (hdr_.size() == tw_tape_header_len(name_len_)) header_done();
        return;
      case state::data:
        cur_.events.push_back(static_cast<int32_t>(ev));
        if (cur_.data.size() < cur_.length) {
          cur_.data.push_back(v);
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
      finished_.push_back(std::move(cur_));
    } else if (state_ == state::data) {
      finish_data_crc();
      finished_.push_back(std::move(cur_));
    }
    state_ = state::idle;
  }

  std::vector<tw_tape_block_t> finished_;

 private:
  enum class state { idle, name, fields, data };

  void open_block(size_t ev) {
    cur_ = tw_tape_block_t{};
    name_len_ = hdr_.size() - 2;
    cur_.name.assign(hdr_.begin() + 1, hdr_.end() - 1);
    cur_.start = s_.events[sync_ev_].start;
    for (size_t e = sync_ev_; e <= ev; ++e)
      if (s_.events[e].kind == TW_TAPE_BYTE) cur_.events.push_back(static_cast<int32_t>(e));
  }

  // Whatever fields arrived before a cut are kept; the rest read as zero.
  void fill_fields() {
    const size_t len = tw_tape_header_len(name_len_);
    std::vector<uint8_t> whole = hdr_;
    whole.resize(len, 0);
    tw_tape_block_t& b = cur_;
    static_cast<tw_tape_fields_t&>(b) = tw_tape_parse_header(whole.data(), len);
    b.header_crc_read = tw_tape_stored_crc(whole.data() + len - 2);
    b.header_crc_calc = tw_tape_crc16(hdr_.data() + 1, std::min(hdr_.size(), len - 2) - 1);
  }

  void header_done() {
    fill_fields();
    tw_tape_block_t& b = cur_;
    b.header_complete = true;
    b.header_ok = b.header_crc_read == b.header_crc_calc;
    if (b.length == 0) {
      b.data_complete = true;
      finished_.push_back(std::move(cur_));
      state_ = state::idle;
      return;
    }
    crc_.clear();
    state_ = state::data;
  }

  void finish_data_crc() {
    tw_tape_block_t& b = cur_;
    b.data_crc_calc = tw_tape_crc16(b.data.data(), b.data.size());
    b.data_crc_bytes = static_cast<uint8_t>(crc_.size());
    if (crc_.size() == 2) b.data_crc_read = tw_tape_stored_crc(crc_.data());
    b.data_crc =
        b.data_complete && b.data_crc_read == b.data_crc_calc ? tw_tape_crc::ok : tw_tape_crc::bad;
  }

  void data_done() {
    cur_.data_complete = true;
    finish_data_crc();
    finished_.push_back(std::move(cur_));
    state_ = state::idle;
  }

  const tw_tape_stream_t& s_;
  state state_ = state::idle;
  tw_tape_block_t cur_;
  std::vector<uint8_t> hdr_;  // sync byte, name, terminator, fields, header CRC
  std::vector<uint8_t> crc_;
  size_t name_len_ = 0;
  size_t sync_ev_ = 0;
};

// Whether a byte may be a sync byte follows from what came before it: a
// gap (or the start), or enough carrier since the last byte or junk.
struct sync_context {
  bool after_gap = true;
  int64_t idle_cycles = 0;

  bool ok() const { return after_gap || idle_cycles >= TW_TAPE_SYNC_IDLE_CYCLES; }
  void see(const tw_tape_event_t& e) {
    switch (e.kind) {
      case TW_TAPE_CARRIER: idle_cycles += e.cycles; break;
      case TW_TAPE_GAP:
        after_gap = true;
        idle_cycles = 0;
        break;
      default:
        after_gap = false;
        idle_cycles = 0;
        break;
    }
  }
};

// A sync byte behind stray bytes (a loader's, a dummy byte, an image's
// format bytes played out) opens a block when the header it begins passes
// its CRC: a machine's tape routine waits for the sync byte wherever bytes
// come, and a CRC that checks leaves about one chance in 65536 of a false
// start.
bool header_checks_at(const tw_tape_stream_t& s, size_t ev) {
  if (s.events[ev].value != TW_TAPE_SYNC_BYTE) return false;
  uint8_t b[tw_tape_header_len(TW_TAPE_NAME_MAX)];
  size_t n = 0;
  for (size_t i = ev; i < s.events.size() && n < sizeof b; ++i) {
    const tw_tape_event_t& e = s.events[i];
    if (e.kind == TW_TAPE_GAP || (e.kind == TW_TAPE_BYTE && e.frame != 0)) break;
    if (e.kind == TW_TAPE_BYTE) b[n++] = e.value;
  }
  return tw_tape_parse_header(b, n).header_ok;
}

// Whether the byte at ev may open a block: after carrier or a gap, or as a
// sync byte whose header checks where no checked block is open. The reader
// of the tape and the reader of one block ask the same.
bool may_open(const block_parser& parser, const sync_context& ctx, const tw_tape_stream_t& s,
              size_t ev) {
  return ctx.ok() || (parser.may_resync() && header_checks_at(s, ev));
}

}  // namespace

void tw_tape_parse_blocks(tw_tape_stream_t* stream, tw_tape_blocks_t* out) {
  *out = tw_tape_blocks_t{};
  block_parser parser(*stream);
  sync_context ctx;
  for (size_t i = 0; i < stream->events.size(); ++i) {
    tw_tape_event_t& e = stream->events[i];
    if (e.kind == TW_TAPE_BYTE && e.frame != 0) {
      // No standard loader reads these: they end a block, and neighbours
      // of one framing make one stretch.
      ++out->bytes;
      parser.cut();
      std::vector<tw_tape_stretch_t>& st = out->stretches;
      if (st.empty() || st.back().frame != e.frame || st.back().last_event + 1 != i)
        st.push_back(tw_tape_stretch_t{e.start, e.end, 0, e.frame, i});
      st.back().end = e.end;
      st.back().last_event = i;
      ++st.back().bytes;
    } else if (e.kind == TW_TAPE_BYTE) {
      ++out->bytes;
      parser.byte(i, may_open(parser, ctx, *stream, i));
    } else if (e.kind == TW_TAPE_GAP) {
      parser.cut();
    }
    ctx.see(e);
  }
  parser.cut();
  out->blocks = std::move(parser.finished_);
  for (tw_tape_event_t& e : stream->events) e.block = -1;
  for (size_t b = 0; b < out->blocks.size(); ++b) {
    for (int32_t ev : out->blocks[b].events)
      stream->events[static_cast<size_t>(ev)].block = static_cast<int32_t>(b);
    if (!out->blocks[b].events.empty())
      out->blocks[b].end = stream->events[static_cast<size_t>(out->blocks[b].events.back())].end;
  }
  tw_tape_group_files(out);
}

std::vector<uint8_t> tw_tape_block_bytes(const tw_tape_stream_t& stream, const tw_tape_block_t& b) {
  std::vector<uint8_t> out;
  out.reserve(b.events.size());
  for (int32_t e : b.events) out.push_back(stream.events[static_cast<size_t>(e)].value);
  return out;
}

bool tw_tape_parse_block_at(const tw_tape_stream_t& stream, size_t sync_event,
                            tw_tape_block_t* out) {
  if (sync_event >= stream.events.size() || stream.events[sync_event].kind != TW_TAPE_BYTE ||
      stream.events[sync_event].frame != 0)
    return false;
  block_parser parser(stream);
  parser.byte(sync_event, true);
  sync_context ctx;
  ctx.see(stream.events[sync_event]);
  for (size_t i = sync_event + 1;
       i < stream.events.size() && !parser.idle() && parser.finished_.empty(); ++i) {
    const tw_tape_event_t& e = stream.events[i];
    if (e.kind == TW_TAPE_BYTE && e.frame == 0)
      parser.byte(i, may_open(parser, ctx, stream, i));
    else if (e.kind == TW_TAPE_GAP || e.kind == TW_TAPE_BYTE)
      parser.cut();
    ctx.see(e);
  }
  parser.cut();
  if (parser.finished_.empty()) return false;
  *out = std::move(parser.finished_.front());
  return true;
}
