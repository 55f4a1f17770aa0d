#include "tape/csw_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <zlib.h>

#include "common/codes.h"
#include "common/little_endian.h"
#include "common/tones.h"
#include "compress/deflate.h"
#include "files/output_set.h"
#include "output/csw.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tape/layout.h"

namespace {


// Pulse edges are placed on the rounded running time, so fractional
// nominal lengths average out exactly instead of drifting. The run-length
// body is compressed as it grows, so a long tape never holds it whole.
class pulse_body {
 public:
  explicit pulse_body(std::vector<uint8_t>* packed) : packed_(packed) {
    zs_.zalloc = tw_zlib_alloc;
    zs_.zfree = tw_zlib_free;
    const int rc = deflateInit(&zs_, 6);
    ok_ = rc == Z_OK;
    short_of_memory_ = rc == Z_MEM_ERROR;
  }
  ~pulse_body() {
    if (ok_) deflateEnd(&zs_);
  }

  void pulse(double len) {
    t_ += len;
    auto edge = static_cast<int64_t>(std::llround(t_));
    if (edge <= edge_) {  // never a pulse of no length
      edge = edge_ + 1;
      t_ = static_cast<double>(edge);
    }
    int64_t n = edge - edge_;
    edge_ = edge;
    ++pulses_;
    if (fill_ + 5 > sizeof buf_) drain(Z_NO_FLUSH);
    if (n <= 255) {
      buf_[fill_++] = static_cast<uint8_t>(n);
    } else {
      if (n > 0xFFFFFFFFLL) overflow_ = true;
      buf_[fill_] = 0;
      tw_put_le32(buf_ + fill_ + 1, static_cast<uint32_t>(n));
      fill_ += 5;
    }
  }
  void pulses(double len, int64_t n) {
    for (int64_t k = 0; k < n; ++k) pulse(len);
  }
  // Ends the zlib stream; false if zlib failed anywhere.
  bool finish() {
    drain(Z_FINISH);
    return ok_;
  }
  bool short_of_memory() const { return short_of_memory_; }
  uint64_t pulses() const { return pulses_; }
  bool overflow() const { return overflow_; }

 private:
  void drain(int flush) {
    if (!ok_) return;
    zs_.next_in = buf_;
    zs_.avail_in = static_cast<uInt>(fill_);
    int rc;
    do {
      uint8_t chunk[1 << 16];
      zs_.next_out = chunk;
      zs_.avail_out = sizeof chunk;
      rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) {
        ok_ = false;
        return;
      }
      packed_->insert(packed_->end(), chunk, chunk + (sizeof chunk - zs_.avail_out));
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    fill_ = 0;
  }

  std::vector<uint8_t>* packed_;
  z_stream zs_{};
  bool ok_ = false;
  bool short_of_memory_ = false;
  uint8_t buf_[1 << 16];
  size_t fill_ = 0;
  double t_ = 0.0;
  int64_t edge_ = 0;
  uint64_t pulses_ = 0;
  bool overflow_ = false;
};

// Every event's pulses, by the lengths of a '0' and a '1' atom's pulses.
// Counting first and writing second use the same walk.
template <class Out>
class pulse_layout {
 public:
  pulse_layout(Out* out, double zero, double one, int rate)
      : out_(out), zero_(zero), one_(one), rate_(rate) {}

  void carrier(const tw_tape_event_t& e) { ones(std::min(e.cycles, TW_TAPE_OUT_CARRIER_MAX)); }
  void junk(const tw_tape_event_t& e) {
    // Junk 0-bits carry their count; a source that gives none has its
    // stretch filled with 0-bits at nominal speed.
    int64_t bits =
        e.cycles > 0 ? e.cycles : std::llround((e.end - e.start) * TW_TONE0_HZ_D / rate_);
    out_->pulses(zero_, 2 * std::min(bits, TW_TAPE_OUT_JUNK_MAX));
  }
  void byte(const tw_tape_event_t& e) {
    if (e.frame != 0) return framed(e);
    zero_bit();
    for (int k = 0; k < 8; ++k) (e.value >> k & 1) ? ones(2) : zero_bit();
    ones(2);
  }
  // Security cycles one by one; a single pulse where the image says so.
  void cycles(const tw_tape_event_t& e) {
    for (int64_t k = 0; k < e.cycles && k < 8; ++k) {
      const bool high = e.value >> k & 1;
      const bool pulse = (k == 0 && (e.frame & TW_TAPE_CYCLES_FIRST_PULSE)) ||
                         (k + 1 == e.cycles && (e.frame & TW_TAPE_CYCLES_LAST_PULSE));
      const int pulses = pulse ? 1 : 2;
      for (int p = 0; p < pulses; ++p) out_->pulse(high ? one_ : zero_);
    }
  }
  void block_edge() {}
  void gap(const tw_tape_event_t& e) {
    double len = e.end - e.start;
    if (len < 1.0) return;
    // A gap leaves an even number of pulses behind it, so the tone after
    // every silence starts on the same level.
    if (out_->pulses() % 2 == 1 || len < 2.0) {
      out_->pulse(len);
    } else {
      out_->pulse(len / 2);
      out_->pulse(len / 2);
    }
  }

 private:
  void zero_bit() { out_->pulses(zero_, 2); }
  // A byte of another framing, bit by bit; at 300 baud a bit is four
  // times as long.
  void framed(const tw_tape_event_t& e) {
    uint8_t bits[12];
    const int n = tw_tape_frame_bits(e.frame, e.value, bits);
    const int cycles = e.frame & TW_TAPE_FRAME_300 ? 4 : 1;
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < cycles; ++c) bits[k] ? ones(2) : zero_bit();
  }
  // `atoms` '1' atoms: two pulses each.
  void ones(int64_t atoms) { out_->pulses(one_, 2 * atoms); }

  Out* out_;
  double zero_, one_;
  int rate_;
};

// Counts the pulses only.
class pulse_count {
 public:
  void pulse(double) { ++n_; }
  void pulses(double, int64_t n) { n_ += n > 0 ? static_cast<uint64_t>(n) : 0; }  // one step
  uint64_t pulses() const { return n_; }

 private:
  uint64_t n_ = 0;
};

}  // namespace

int tw_tape_build_csw(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks, bool good_only,
                      std::vector<uint8_t>* out, std::string* why) {
  if (s.rate < 1) {
    *why = "no sample rate";
    return TW_E_RATE;
  }
  const double zero_pulse = s.rate / (2.0 * TW_TONE0_HZ_D);
  const double one_pulse = s.rate / (2.0 * TW_TONE1_HZ_D);
  // Counted first, so a tape too long for the format is refused before
  // any body is built.
  pulse_count count;
  pulse_layout<pulse_count> counting(&count, zero_pulse, one_pulse, s.rate);
  tw_tape_walk(s, blocks, good_only, &counting);
  if (count.pulses() > 0xFFFFFFFFULL) {
    *why = "the tape is too long for a CSW file";
    return TW_E_CSW_PULSE;
  }
  if (count.pulses() == 0) {
    *why = "the tape holds no pulses to write";
    return TW_E_NO_SIGNAL;
  }
  std::vector<uint8_t> packed;
  pulse_body body(&packed);
  pulse_layout<pulse_body> layout(&body, zero_pulse, one_pulse, s.rate);
  tw_tape_walk(s, blocks, good_only, &layout);
  if (!body.finish()) {
    *why = body.short_of_memory() ? "out of memory" : "zlib compression failed";
    return body.short_of_memory() ? TW_E_OOM : TW_E_ZLIB;
  }
  if (body.overflow() || body.pulses() > 0xFFFFFFFFULL) {
    *why = "the tape is too long for a CSW file";
    return TW_E_CSW_PULSE;
  }
  out->assign(TW_CSW_HEADER_LEN, 0);
  tw_csw_header(out->data(), s.rate, static_cast<uint32_t>(body.pulses()), "tarnwick-blocks");
  out->insert(out->end(), packed.begin(), packed.end());
  return TW_OK;
}

int tw_tape_write_csw(const char* path, const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks,
                      bool good_only, bool allow_overwrite, size_t* written, std::string* why) {
  return tw_tape_write_built(tw_tape_build_csw, path, s, blocks, good_only, allow_overwrite, written, why);
}
