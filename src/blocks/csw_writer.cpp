#include "blocks/csw_writer.h"

#include <cmath>
#include <cstring>

#include <zlib.h>

#include "blocks/image_file.h"

namespace {

constexpr size_t HEADER_LEN = 0x34;

void put_u32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Pulse edges are placed on the rounded running time, so fractional
// nominal lengths average out exactly instead of drifting. The run-length
// body is compressed as it grows, so a long tape never holds it whole.
class pulse_body {
 public:
  explicit pulse_body(std::vector<uint8_t>* packed) : packed_(packed) {
    ok_ = deflateInit(&zs_, 6) == Z_OK;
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
      put_u32(buf_ + fill_ + 1, static_cast<uint32_t>(n));
      fill_ += 5;
    }
  }
  // Ends the zlib stream; false if zlib failed anywhere.
  bool finish() {
    drain(Z_FINISH);
    return ok_;
  }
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
  uint8_t buf_[1 << 16];
  size_t fill_ = 0;
  double t_ = 0.0;
  int64_t edge_ = 0;
  uint64_t pulses_ = 0;
  bool overflow_ = false;
};

}  // namespace

bool tb_build_retimed_csw(const tb_tape& tape, std::vector<uint8_t>* out, std::string* err) {
  if (tape.rate < 1) {
    *err = "no sample rate";
    return false;
  }
  const double zero_pulse = tape.rate / (2.0 * TB_F0);
  const double one_pulse = tape.rate / (2.0 * TB_F1);
  // Counted first, so a tape too long for the format is refused before
  // any body is built.
  uint64_t expected = 0;
  for (const tb_run& r : tape.runs)
    expected += r.kind == TB_RUN_ZERO  ? static_cast<uint64_t>(r.count)
                : r.kind == TB_RUN_ONE ? 2 * static_cast<uint64_t>(r.count)
                                       : 2;
  if (expected > 0xFFFFFFFFULL) {
    *err = "the tape is too long for a CSW file";
    return false;
  }
  std::vector<uint8_t> packed;
  pulse_body body(&packed);
  for (const tb_run& r : tape.runs) {
    if (r.kind == TB_RUN_ZERO) {
      for (int64_t k = 0; k < r.count; ++k) body.pulse(zero_pulse);
    } else if (r.kind == TB_RUN_ONE) {
      for (int64_t k = 0; k < 2 * r.count; ++k) body.pulse(one_pulse);
    } else {
      double len = r.end - r.start;
      if (len < 1.0) continue;
      // A gap leaves an even number of pulses behind it, so the tone after
      // every silence starts on the same level.
      if (body.pulses() % 2 == 1 || len < 2.0) {
        body.pulse(len);
      } else {
        body.pulse(len / 2);
        body.pulse(len / 2);
      }
    }
  }
  if (!body.finish()) {
    *err = "zlib compression failed";
    return false;
  }
  if (body.pulses() == 0) {
    *err = "the tape holds no pulses to write";
    return false;
  }
  if (body.overflow() || body.pulses() > 0xFFFFFFFFULL) {
    *err = "the tape is too long for a CSW file";
    return false;
  }
  out->assign(HEADER_LEN, 0);
  uint8_t* h = out->data();
  std::memcpy(h, "Compressed Square Wave\x1a", 23);
  h[0x17] = 2;  // version 2.0
  h[0x18] = 0;
  put_u32(h + 0x19, static_cast<uint32_t>(tape.rate));
  put_u32(h + 0x1D, static_cast<uint32_t>(body.pulses()));
  h[0x21] = 2;     // Z-RLE
  h[0x22] = 0x01;  // the first pulse is high
  h[0x23] = 0;     // no header extension
  static const char app[] = "tarnwick-blocks";
  std::memcpy(h + 0x24, app, sizeof app - 1);
  out->insert(out->end(), packed.begin(), packed.end());
  return true;
}

bool tb_write_retimed_csw(const char* path, const tb_tape& tape, bool allow_overwrite,
                          size_t* written, std::string* err) {
  std::vector<uint8_t> image;
  if (!tb_build_retimed_csw(tape, &image, err)) return false;
  if (!tb_write_file(path, image, allow_overwrite, err)) return false;
  *written = image.size();
  return true;
}
