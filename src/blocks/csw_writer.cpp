#include "blocks/csw_writer.h"

#include <cmath>
#include <cstring>

#include "blocks/image_file.h"

namespace {

constexpr size_t HEADER_LEN = 0x34;

void put_u32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Pulse edges are placed on the rounded running time, so fractional
// nominal lengths average out exactly instead of drifting.
class pulse_body {
 public:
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
    if (n <= 255) {
      body_.push_back(static_cast<uint8_t>(n));
    } else {
      if (n > 0xFFFFFFFFLL) overflow_ = true;
      uint8_t b[5] = {0};
      put_u32(b + 1, static_cast<uint32_t>(n));
      body_.insert(body_.end(), b, b + 5);
    }
  }
  uint64_t pulses() const { return pulses_; }
  bool overflow() const { return overflow_; }
  const std::vector<uint8_t>& body() const { return body_; }

 private:
  double t_ = 0.0;
  int64_t edge_ = 0;
  uint64_t pulses_ = 0;
  bool overflow_ = false;
  std::vector<uint8_t> body_;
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
  pulse_body body;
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
  if (body.pulses() == 0) {
    *err = "the tape holds no pulses to write";
    return false;
  }
  if (body.overflow() || body.pulses() > 0xFFFFFFFFULL) {
    *err = "the tape is too long for a CSW file";
    return false;
  }
  std::vector<uint8_t> packed;
  if (!tb_compress(body.body(), false, &packed, err)) return false;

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
