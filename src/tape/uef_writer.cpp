/*
 * Builds a UEF image in memory from a stream and its blocks, compresses it and passes it on to be
 * written. tw_tape_walk is given the builder, which gathers neighbouring events of one kind into a
 * run and writes the run as chunks when another kind arrives. Each kind flushes the others before
 * it adds to its own run, so at most one run is pending and the chunks keep the order of the tape.
 * finish() has to follow the walk, or the last run is missing from the image.
 */
#include "tape/uef_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/little_endian.h"
#include "common/version.h"
#include "compress/deflate.h"
#include "files/output_set.h"
#include "tape/framing.h"
#include "tape/layout.h"

namespace {

class uef_builder {
 public:
  uef_builder(std::vector<uint8_t>* out, int rate, const char* program) : out_(out), rate_(rate) {
    static const char magic[] = "UEF File!";
    out_->assign(magic, magic + sizeof magic);  // with its NUL
    out_->push_back(10);                        // minor version
    out_->push_back(0);                         // major version
    std::string origin = std::string(TW_VERSION_TEXT) + " (" + program + ")";
    // The length counts the NUL that ends the text.
    chunk(TW_UEF_ORIGIN, reinterpret_cast<const uint8_t*>(origin.c_str()), origin.size() + 1);
  }

  void carrier(const tw_tape_event_t& e) {
    flush_gap();
    flush_data();
    flush_cycles();
    // Limited for each event before the sum; carrier events in a row then go out as one count.
    cycles_ += std::min(e.cycles, TW_TAPE_OUT_CARRIER_MAX);
  }
  // Junk bits load as nothing: a gap as long as they were.
  void junk(const tw_tape_event_t& e) { gap(e); }
  void gap(const tw_tape_event_t& e) {
    double secs = rate_ > 0 ? (e.end - e.start) / rate_ : 0.0;
    if (secs > TW_UEF_GAP_MAX_SECONDS) secs = TW_UEF_GAP_MAX_SECONDS;  // before it overflows
    // Rounded to units of 1/2400 s but at least one, so a very short gap still parts its
    // neighbours: 0.0001 s is 0.24 units and becomes 1.
    auto units = static_cast<int64_t>(std::llround(secs * 2400.0));
    flush_carrier();
    flush_data();
    flush_cycles();
    gap_units_ += units < 1 ? 1 : units;
  }
  void byte(const tw_tape_event_t& e) {
    flush_carrier();
    flush_gap();
    flush_cycles();
    // A data chunk has a single framing. The flush must come before frame_ changes, because
    // flush_data() describes the old bytes by it.
    if (e.frame != frame_) flush_data();
    frame_ = e.frame;
    data_.push_back(e.value);
  }
  // Security cycles go back as they came: one chunk per run.
  void cycles(const tw_tape_event_t& e) {
    flush_carrier();
    flush_gap();
    flush_data();
    if (e.frame & TW_TAPE_CYCLES_RUN_START) flush_cycles();
    // The first-pulse flag comes from the event that opens the run, the last-pulse flag from
    // whichever event came latest, so a run split over several events gets both right.
    if (cycle_bits_.empty()) first_pulse_ = e.frame & TW_TAPE_CYCLES_FIRST_PULSE;
    last_pulse_ = e.frame & TW_TAPE_CYCLES_LAST_PULSE;
    for (int64_t k = 0; k < e.cycles && k < 8; ++k) cycle_bits_.push_back(e.value >> k & 1);
  }
  // Ends the data chunk here, so that bytes of two blocks with nothing between them do not share
  // one.
  void block_edge() { flush_data(); }
  void finish() {
    flush_carrier();
    flush_gap();
    flush_data();
    flush_cycles();
  }

 private:
  void chunk(uint16_t id, const uint8_t* body, size_t len) {
    uint8_t h[6];
    tw_put_le16(h, id);
    tw_put_le32(h + 2, static_cast<uint32_t>(len));
    out_->insert(out_->end(), h, h + 6);
    out_->insert(out_->end(), body, body + len);
  }
  // Both carrier and gap chunks hold a 16-bit count; longer stretches take
  // several chunks in a row.
  void counted(uint16_t id, int64_t* n) {
    // 70000 cycles become chunks of 65535 and 4465. The count ends at 0, so a flush with nothing
    // pending writes nothing.
    while (*n > 0) {
      auto part = static_cast<uint16_t>(*n > 0xFFFF ? 0xFFFF : *n);
      uint8_t body[2];
      tw_put_le16(body, part);
      chunk(id, body, 2);
      *n -= part;
    }
  }
  void flush_carrier() { counted(TW_UEF_CARRIER, &cycles_); }
  void flush_gap() {
    // Gaps in a row were summed, so the limit on a single gap is applied again to the total: at
    // most 1800 * 2400 = 4320000 units, which is 66 chunks.
    gap_units_ = std::min<int64_t>(gap_units_, std::llround(TW_UEF_GAP_MAX_SECONDS * 2400.0));
    counted(TW_UEF_GAP, &gap_units_);
  }
  // Bytes of another framing go as a defined-format chunk; bytes at 300
  // baud between two baud rate chunks, so all else stays at 1200.
  void flush_data() {
    if (data_.empty()) return;
    baud(frame_ & TW_TAPE_FRAME_300);
    const std::string f = tw_tape_frame_text(frame_);
    if ((frame_ & ~TW_TAPE_FRAME_300) == 0 || f.compare(0, 3, "8N1") == 0) {
      chunk(TW_UEF_DATA, data_.data(), data_.size());
    } else {
      // The framing text gives the three leading bytes: "7E1" becomes 7, 'E', 1. They go into
      // data_ itself, which is cleared below.
      data_.insert(data_.begin(), {static_cast<uint8_t>(f[0] - '0'), static_cast<uint8_t>(f[1]),
                                   static_cast<uint8_t>(f[2] - '0')});
      chunk(TW_UEF_DEFINED_DATA, data_.data(), data_.size());
    }
    data_.clear();
    baud(false);
  }
  void flush_cycles() {
    if (cycle_bits_.empty()) return;
    // The count field has three bytes.
    const size_t n = std::min<size_t>(cycle_bits_.size(), 0xFFFFFF);
    std::vector<uint8_t> body = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                 static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(first_pulse_ ? 'P' : 'W'),
                                 static_cast<uint8_t>(last_pulse_ ? 'P' : 'W')};
    // Five bytes of header, then the cycles rounded up to whole bytes: 20 cycles take 5 + 3 = 8.
    // The new bytes are zero, which the OR below needs, and unused bits at the end stay 0.
    body.resize(5 + (n + 7) / 8);
    for (size_t k = 0; k < n; ++k)
      body[5 + k / 8] |= static_cast<uint8_t>(cycle_bits_[k] << (7 - k % 8));
    chunk(TW_UEF_SECURITY, body.data(), body.size());
    cycle_bits_.clear();
  }
  void baud(bool slow) {
    // A chunk is written only on a change. The starting value, 1200 baud, is also what the reader
    // assumes before any such chunk.
    if (slow == slow_) return;
    slow_ = slow;
    const uint16_t rate = slow ? 300 : 1200;
    uint8_t body[2];
    tw_put_le16(body, rate);
    chunk(TW_UEF_BAUD, body, 2);
  }

  std::vector<uint8_t>* out_;
  int rate_ = 0;
  int64_t cycles_ = 0;
  int64_t gap_units_ = 0;
  std::vector<uint8_t> data_;
  uint8_t frame_ = 0;                // of the bytes in data_
  std::vector<uint8_t> cycle_bits_;  // security cycles, 1 for a 2400 Hz one
  bool first_pulse_ = false, last_pulse_ = false;
  bool slow_ = false;  // the last baud rate chunk said 300
};

}  // namespace

std::vector<uint8_t> tw_tape_build_uef(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks,
                                       bool good_only, const char* program) {
  std::vector<uint8_t> out;
  uef_builder uef(&out, s.rate, program);
  tw_tape_walk(s, blocks, good_only, &uef);
  uef.finish();
  return out;
}

int tw_tape_pack_uef(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks, bool good_only,
                     std::vector<uint8_t>* out, std::string* why) {
  std::vector<uint8_t> raw = tw_tape_build_uef(s, blocks, good_only, "tarnwick-blocks");
  uint8_t* z = nullptr;
  size_t z_len = 0;
  // *out is assigned only after this succeeds, so a failure leaves the caller's bytes as they
  // were.
  int rc = tw_zlib_compress(raw.data(), raw.size(), true, &z, &z_len);
  if (rc != TW_OK) {
    *why = rc == TW_E_OOM ? "out of memory" : "zlib compression failed";
    return rc;
  }
  tw_block<uint8_t> packed(z);
  out->assign(packed.get(), packed.get() + z_len);
  return TW_OK;
}

int tw_tape_write_uef(const char* path, const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks,
                      bool good_only, bool allow_overwrite, size_t* written, std::string* why) {
  return tw_tape_write_built(tw_tape_pack_uef, path, s, blocks, good_only, allow_overwrite, written, why);
}
