#include "tape/uef_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/version.h"
#include "files/output_set.h"
#include "output/deflate.h"
#include "tape/layout.h"

namespace {

class uef_builder {
 public:
  uef_builder(std::vector<uint8_t>* out, int rate) : out_(out), rate_(rate) {
    static const char magic[] = "UEF File!";
    out_->assign(magic, magic + sizeof magic);  // with its NUL
    out_->push_back(10);                        // minor version
    out_->push_back(0);                         // major version
    std::string origin = std::string(TW_VERSION_TEXT) + " (tarnwick-blocks)";
    chunk(TW_UEF_ORIGIN, reinterpret_cast<const uint8_t*>(origin.c_str()), origin.size() + 1);
  }

  void carrier(const tw_tape_event_t& e) {
    flush_gap();
    flush_data();
    cycles_ += std::min(e.cycles, TW_TAPE_OUT_CARRIER_MAX);
  }
  // Junk bits load as nothing: a gap as long as they were.
  void junk(const tw_tape_event_t& e) { gap(e); }
  void gap(const tw_tape_event_t& e) {
    double secs = rate_ > 0 ? (e.end - e.start) / rate_ : 0.0;
    if (secs > TW_UEF_GAP_MAX_SECONDS) secs = TW_UEF_GAP_MAX_SECONDS;  // before it overflows
    auto units = static_cast<int64_t>(std::llround(secs * 2400.0));
    flush_carrier();
    flush_data();
    gap_units_ += units < 1 ? 1 : units;
  }
  void byte(const tw_tape_event_t& e) {
    flush_carrier();
    flush_gap();
    data_.push_back(e.value);
  }
  void block_edge() { flush_data(); }
  void finish() {
    flush_carrier();
    flush_gap();
    flush_data();
  }

 private:
  void chunk(uint16_t id, const uint8_t* body, size_t len) {
    uint8_t h[6] = {static_cast<uint8_t>(id),        static_cast<uint8_t>(id >> 8),
                    static_cast<uint8_t>(len),       static_cast<uint8_t>(len >> 8),
                    static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
    out_->insert(out_->end(), h, h + 6);
    out_->insert(out_->end(), body, body + len);
  }
  // Both carrier and gap chunks hold a 16-bit count; longer stretches take
  // several chunks in a row.
  void counted(uint16_t id, int64_t* n) {
    while (*n > 0) {
      auto part = static_cast<uint16_t>(*n > 0xFFFF ? 0xFFFF : *n);
      uint8_t body[2] = {static_cast<uint8_t>(part), static_cast<uint8_t>(part >> 8)};
      chunk(id, body, 2);
      *n -= part;
    }
  }
  void flush_carrier() { counted(TW_UEF_CARRIER, &cycles_); }
  void flush_gap() {
    gap_units_ = std::min<int64_t>(gap_units_, std::llround(TW_UEF_GAP_MAX_SECONDS * 2400.0));
    counted(TW_UEF_GAP, &gap_units_);
  }
  void flush_data() {
    if (data_.empty()) return;
    chunk(TW_UEF_DATA, data_.data(), data_.size());
    data_.clear();
  }

  std::vector<uint8_t>* out_;
  int rate_ = 0;
  int64_t cycles_ = 0;
  int64_t gap_units_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace

std::vector<uint8_t> tw_tape_build_uef(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks,
                                       bool good_only) {
  std::vector<uint8_t> out;
  uef_builder uef(&out, s.rate);
  tw_tape_walk(s, blocks, good_only, &uef);
  uef.finish();
  return out;
}

int tw_tape_pack_uef(const tw_tape_stream_t& s, const tw_tape_blocks_t& blocks, bool good_only,
                     std::vector<uint8_t>* out, std::string* why) {
  std::vector<uint8_t> raw = tw_tape_build_uef(s, blocks, good_only);
  uint8_t* z = nullptr;
  size_t z_len = 0;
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
  std::vector<uint8_t> image;
  int rc = tw_tape_pack_uef(s, blocks, good_only, &image, why);
  if (rc != TW_OK) return rc;
  rc = tw_write_whole_file(path, image.data(), image.size(), allow_overwrite, "-!", why);
  if (rc == TW_OK) *written = image.size();
  return rc;
}
