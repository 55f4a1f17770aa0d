/*
 * Turns the decoder's list of events into a UEF image in memory, then compresses it and writes it
 * to a file. The builder gathers neighbouring events of one kind and writes them as chunks once
 * another kind arrives, so the chunks keep the order of the events. What is still gathered at the
 * end reaches the image through finish, which must be the last call.
 */
#include "blocks/uef_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "blocks/image_file.h"
#include "common/version.h"

namespace {

// At most one of cycles_, gap_units_ and data_ is pending at a time: each adding method first
// flushes the other two. Without that, chunks would come out in the wrong order.
class uef_builder {
 public:
  explicit uef_builder(std::vector<uint8_t>* out) : out_(out) {
    static const char magic[] = "UEF File!";
    out_->assign(magic, magic + sizeof magic);  // with its NUL
    out_->push_back(10);                        // minor version
    out_->push_back(0);                         // major version
    std::string origin = std::string(TW_VERSION_TEXT) + " (tarnwick-blocks)";
    // The extra byte is the string's terminating NUL, which belongs to the chunk.
    chunk(TB_UEF_ORIGIN, reinterpret_cast<const uint8_t*>(origin.c_str()), origin.size() + 1);
  }

  void carrier(int64_t cycles) {
    flush_gap();
    flush_data();
    cycles_ += cycles;
  }
  void gap(int64_t units) {
    flush_carrier();
    flush_data();
    gap_units_ += units;
  }
  void byte(uint8_t v) {
    flush_carrier();
    flush_gap();
    data_.push_back(v);
  }
  void finish() {
    flush_carrier();
    flush_gap();
    flush_data();
  }

 private:
  void chunk(uint16_t id, const uint8_t* body, size_t len) {
    // Id and length are stored low byte first, and the length leaves out these six bytes: a
    // 300-byte body gives 2C 01 00 00.
    uint8_t h[6] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                    static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                    static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
    out_->insert(out_->end(), h, h + 6);
    out_->insert(out_->end(), body, body + len);
  }
  // Both carrier and gap chunks hold a 16-bit count; longer stretches take
  // several chunks in a row.
  void counted(uint16_t id, int64_t* n) {
    // 70000 becomes chunks of 65535 and 4465. The count ends at 0, so flushing again writes
    // nothing.
    while (*n > 0) {
      auto part = static_cast<uint16_t>(*n > 0xFFFF ? 0xFFFF : *n);
      uint8_t body[2] = {static_cast<uint8_t>(part), static_cast<uint8_t>(part >> 8)};
      chunk(id, body, 2);
      *n -= part;
    }
  }
  void flush_carrier() { counted(TB_UEF_CARRIER, &cycles_); }
  void flush_gap() {
    // Each gap was capped by the caller, but several in a row add up, so the sum is capped again.
    gap_units_ = std::min<int64_t>(gap_units_, std::llround(TB_UEF_GAP_MAX_SECONDS * 2400.0));
    counted(TB_UEF_GAP, &gap_units_);
  }
  void flush_data() {
    if (data_.empty()) return;
    chunk(TB_UEF_DATA, data_.data(), data_.size());
    data_.clear();
  }

  std::vector<uint8_t>* out_;
  int64_t cycles_ = 0;
  int64_t gap_units_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace

std::vector<uint8_t> tb_build_uef(const tb_decoded& d, bool good_only) {
  std::vector<uint8_t> out;
  uef_builder uef(&out);
  for (const tb_event& e : d.events) {
    switch (e.kind) {
      case TB_EV_CARRIER:
        uef.carrier(e.cycles);
        break;
      case TB_EV_GAP:
      case TB_EV_JUNK: {
        // A skipped event flushes nothing, so carriers on both sides of it merge into one count.
        if (good_only && e.kind == TB_EV_JUNK) break;
        double secs = d.rate > 0 ? (e.end - e.start) / d.rate : 0.0;
        if (secs > TB_UEF_GAP_MAX_SECONDS) secs = TB_UEF_GAP_MAX_SECONDS;  // before it overflows
        // Gaps are counted in 1/2400 s, so half a second is 1200 units. One that rounds to 0 is
        // still written as 1.
        auto units = static_cast<int64_t>(std::llround(secs * 2400.0));
        uef.gap(units < 1 ? 1 : units);
        break;
      }
      case TB_EV_BYTE:
        // A negative index marks a byte outside any block; it must be tested before it is used to
        // index blocks.
        if (good_only && (e.block < 0 || !d.blocks[static_cast<size_t>(e.block)].good())) break;
        uef.byte(e.value);
        break;
      default:
        break;
    }
  }
  uef.finish();
  return out;
}

bool tb_write_uef(const char* path, const tb_decoded& d, bool good_only, bool allow_overwrite,
                  size_t* written, std::string* err) {
  std::vector<uint8_t> packed;
  // Compression comes first, so its failure leaves the file untouched. The size is reported on
  // success only, and is the compressed one.
  if (!tb_compress(tb_build_uef(d, good_only), true, &packed, err)) return false;
  if (!tb_write_file(path, packed, allow_overwrite, err)) return false;
  *written = packed.size();
  return true;
}
