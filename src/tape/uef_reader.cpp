/*
 * Turns the bytes of a UEF image, plain or gzip-compressed, into the tape events the block layer
 * works on. Chunks are walked in file order and share one running position in samples, which moves
 * on by the nominal length of whatever a chunk puts on the tape. Standard bytes, raw bits, carrier
 * and gaps go through the framer; bytes of another framing and security cycles are appended to the
 * events directly, after a flush of the framer so that the order holds. A damaged image keeps the
 * events read before the damage, because the walk still ends with finish().
 */
#include "tape/uef_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/codes.h"
#include "compress/inflate.h"
#include "tape/blocks.h"
#include "tape/framing.h"
#include "tape/uef_writer.h"

namespace {

constexpr char MAGIC[10] = {'U', 'E', 'F', ' ', 'F', 'i', 'l', 'e', '!', '\0'};
constexpr size_t HEADER_LEN = 12;  // the signature and the version, minor byte first

constexpr uint16_t RAW_BITS = 0x0102;       // bits as they go on tape, LSB first
constexpr uint16_t DUMMY_CARRIER = 0x0111;  // carrier, a 0xAA byte, carrier
constexpr uint16_t FLOAT_GAP = 0x0116;      // seconds as a 32-bit float

// Chunks that describe the tape but put nothing on it.
bool informational(uint16_t id) {
  return id < 0x0100 || id == 0x0120 || id == 0x0130 || id == 0x0131;
}

// Little-endian number of n bytes, n at most 4: the bytes 10 01 give 0x0110. The caller must have
// checked that n bytes are there.
uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

class uef_stream {
 public:
  explicit uef_stream(tw_tape_image_t* image) : image_(image), s_(&image->stream) {
    tw_tape_framer_begin(&f_, s_, TW_UEF_READ_RATE);
  }

  // False with *why when the chunk asks for more than a tape holds.
  bool chunk(uint16_t id, const uint8_t* p, size_t n, size_t at, std::string* why) {
    switch (id) {
      case TW_UEF_DATA:
        for (size_t i = 0; i < n && !over(); ++i)
          byte(p[i], slow_ ? tw_tape_frame_code(8, 'N', 1, true) : 0);
        break;
      case RAW_BITS:
        if (n < 1) return short_chunk(id, at);
        for (size_t i = 1; i < n && !over(); ++i) {
          // The low three bits of the first byte count the unused bits of the last one: 3 leaves 8
          // - 3 = 5 bits to send, 0 leaves all eight.
          const int bits = i + 1 == n ? 8 - (p[0] & 7) : 8;
          for (int k = 0; k < bits; ++k) bit(p[i] >> k & 1);
        }
        break;
      case TW_UEF_DEFINED_DATA: {
        if (n < 3) return short_chunk(id, at);
        // The stop count is a signed byte of which only the size is used, so 0xFF (-1) is taken as
        // 1.
        const int data = p[0], stop = std::abs(static_cast<int8_t>(p[2]));
        const char parity = static_cast<char>(p[1]);
        // These limits keep a byte within one start bit, eight data bits, parity and two stop
        // bits, the 12 places of bits[] in byte().
        if (data < 5 || data > 8 || (parity != 'N' && parity != 'E' && parity != 'O') || stop < 1 ||
            stop > 2) {
          note(tw_tape_reason("chunk %04X at byte %zu: framing %d%c%d is not read; skipped", id, at,
                              data, parity >= 32 && parity < 127 ? parity : '?', stop));
          break;
        }
        const uint8_t frame = tw_tape_frame_code(data, parity, stop, slow_);
        for (size_t i = 3; i < n && !over(); ++i) byte(p[i], frame);
        break;
      }
      case TW_UEF_CARRIER:
        if (n < 2) return short_chunk(id, at);
        carrier(le(p, 2));
        break;
      case DUMMY_CARRIER:
        if (n < 4) return short_chunk(id, at);
        carrier(le(p, 2));
        byte(0xAA, 0);
        carrier(le(p + 2, 2));
        break;
      case TW_UEF_GAP:
        if (n < 2) return short_chunk(id, at);
        gap(le(p, 2) / 2400.0);
        break;
      case FLOAT_GAP: {
        if (n < 4) return short_chunk(id, at);
        // le() builds the value in host order, so its bits can be copied into the float whatever
        // the byte order of the machine.
        const uint32_t u = le(p, 4);
        float secs;
        std::memcpy(&secs, &u, 4);
        // A NaN, a negative or an absurd pause is read as none or as the longest.
        if (secs > 0) gap(std::fmin(secs, TW_UEF_GAP_MAX_SECONDS));
        break;
      }
      case TW_UEF_SECURITY: {
        if (n < 5) return short_chunk(id, at);
        security(p, n);
        break;
      }
      case TW_UEF_BAUD:
        if (n < 2) return short_chunk(id, at);
        if (le(p, 2) == 300 || le(p, 2) == 1200)
          slow_ = le(p, 2) == 300;
        else
          note(tw_tape_reason("chunk %04X at byte %zu: %u baud is not read; the rate stays", id, at,
                              le(p, 2)));
        break;
      case TW_UEF_ORIGIN: {
        // The text may lack its NUL, so the chunk length bounds the search for it.
        std::string text(reinterpret_cast<const char*>(p),
                         strnlen(reinterpret_cast<const char*>(p), n));
        note("made by \"" + tw_tape_name_text(text.substr(0, 80)) + "\"");
        break;
      }
      default:
        if (!informational(id))
          note(tw_tape_reason("chunk %04X at byte %zu: unknown; skipped", id, at));
        break;
    }
    // The loops above just stop once the limit is passed; this test turns that into a failure with
    // a reason.
    if (over()) {
      *why = tw_tape_reason("UEF: chunk %04X at byte %zu: more than a tape holds", id, at);
      return false;
    }
    return true;
  }

  void finish() {
    // Has to follow the last chunk: the framer is told where the tape ends, and the duration is
    // that same position.
    tw_tape_framer_finish(&f_, pos_);
    image_->duration = pos_;
    image_->rate = TW_UEF_READ_RATE;
  }

 private:
  static constexpr double CYCLE = TW_UEF_READ_RATE / 2400.0;

  bool over() const {
    return s_->events.size() > TW_UEF_EVENTS_MAX || pos_ > TW_TAPE_SECONDS_MAX * TW_UEF_READ_RATE;
  }
  // Returns true so that the walk goes on with the next chunk; a note is the only trace of the
  // skipped one.
  bool short_chunk(uint16_t id, size_t at) {
    note(tw_tape_reason("chunk %04X at byte %zu: too short; skipped", id, at));
    return true;
  }
  void note(std::string s) {
    // Bounded, since a file of many tiny unknown chunks would otherwise add a note for each.
    if (image_->notes.size() < 100) image_->notes.push_back(std::move(s));
  }
  // A bit is two 2400 Hz cycles at 1200 baud, 40 samples, and eight at 300 baud, 160 samples.
  double bit_len() const { return (slow_ ? 8 : 2) * CYCLE; }

  void bit(int v) {
    const double len = bit_len();
    tw_tape_framer_bit(
        &f_, tw_tape_bit_t{static_cast<uint8_t>(v), v ? TW_TAPE_HARD_LLR : -TW_TAPE_HARD_LLR, pos_,
                           pos_ + len});
    pos_ += len;
  }
  void byte(uint8_t v, uint8_t frame) {
    if (frame == 0) {
      bit(0);
      for (int k = 0; k < 8; ++k) bit(v >> k & 1);
      bit(1);
      return;
    }
    // Bytes of another framing arrive framed; the stream holds them as they are.
    tw_tape_framer_flush(&f_);
    uint8_t bits[12];
    // Ten bits at 300 baud, for example, last 10 * 160 = 1600 samples.
    const double len = tw_tape_frame_bits(frame, v, bits) * bit_len();
    tw_tape_event_t e;
    e.kind = TW_TAPE_BYTE;
    e.start = pos_;
    e.end = pos_ + len;
    // Keeps just the data bits the framing has: for 7 of them the mask is 0xFF >> 1 = 0x7F.
    e.value = static_cast<uint8_t>(v & (0xFF >> (8 - (frame & 0x0F))));
    e.frame = frame;
    for (int k = 0; k < 8; ++k)
      e.llr[k] = (e.value >> k & 1) ? TW_TAPE_HARD_LLR : -TW_TAPE_HARD_LLR;
    s_->events.push_back(e);
    pos_ += len;
  }
  void carrier(uint32_t cycles) {
    if (cycles == 0) return;
    // Two cycles make one 1 bit at 1200 baud, so pairs go to the framer as ones and an odd last
    // cycle as bare carrier: 5 cycles are two ones (80 samples) and one cycle (20). The baud rate
    // in force does not change a cycle's length.
    tw_tape_framer_ones(&f_, cycles / 2, pos_, 2 * CYCLE);
    pos_ += (cycles / 2) * 2 * CYCLE;
    if (cycles % 2) {
      tw_tape_framer_carrier(&f_, 1, pos_, pos_ + CYCLE);
      pos_ += CYCLE;
    }
  }
  void gap(double secs) {
    // Written this way round, the test drops a NaN as well as zero and negative lengths.
    if (!(secs > 0)) return;
    const double len = secs * TW_UEF_READ_RATE;
    tw_tape_framer_gap(&f_, pos_, pos_ + len);
    pos_ += len;
  }
  // Single cycles of either tone, most significant bit first, eight to an
  // event; 'P' makes the first or last one a single pulse, half as long.
  void security(const uint8_t* p, size_t n) {
    // The 24-bit count is held to the bits present: a count of 20 in a chunk of 7 bytes gives 8 *
    // 2 = 16. The caller has checked n >= 5, or the subtraction would wrap.
    const uint32_t cycles = std::min<uint64_t>(le(p, 3), uint64_t{8} * (n - 5));
    if (cycles == 0) return;
    tw_tape_framer_flush(&f_);
    note(tw_tape_reason("%u security cycles at %.3f s", cycles, pos_ / TW_UEF_READ_RATE));
    for (uint32_t c = 0; c < cycles && !over(); ++c) {
      if (c % 8 == 0) {
        tw_tape_event_t e;
        e.kind = TW_TAPE_CYCLES;
        e.start = e.end = pos_;
        if (c == 0)
          e.frame = TW_TAPE_CYCLES_RUN_START | (p[3] == 'P' ? TW_TAPE_CYCLES_FIRST_PULSE : 0);
        s_->events.push_back(e);
      }
      // Fetched anew for each cycle, because push_back may have moved the events.
      tw_tape_event_t& e = s_->events.back();
      // The chunk has its first cycle in bit 7, the event in bit 0, so the order of the bits is
      // turned round here. 20 cycles become events of 8, 8 and 4.
      const bool high = p[5 + c / 8] >> (7 - c % 8) & 1;
      double len = high ? CYCLE : 2 * CYCLE;
      if ((c == 0 && p[3] == 'P') || (c + 1 == cycles && p[4] == 'P')) len /= 2;
      if (c + 1 == cycles && p[4] == 'P') e.frame |= TW_TAPE_CYCLES_LAST_PULSE;
      e.value |= static_cast<uint8_t>(high << e.cycles);
      ++e.cycles;
      pos_ += len;
      e.end = pos_;
    }
  }

  tw_tape_image_t* image_;
  tw_tape_stream_t* s_;
  tw_tape_framer_t f_;
  double pos_ = 0.0;
  // Set by a baud rate chunk and kept until the next one; a tape starts at 1200 baud.
  bool slow_ = false;
};

// Chunks until the end, or until one is cut short or asks too much.
int read_chunks(const uint8_t* p, size_t n, tw_tape_image_t* image, std::string* why) {
  if (n < HEADER_LEN || std::memcmp(p, MAGIC, sizeof MAGIC) != 0) {
    *why = "not a UEF file";
    // Kept apart from TW_E_IMAGE_DAMAGED: here no chunk has been read, and tw_tape_parse_uef
    // relies on the difference.
    return TW_E_IMAGE;
  }
  uef_stream u(image);
  size_t at = HEADER_LEN;
  int rc = TW_OK;
  while (at < n) {
    if (n - at < 6) {
      *why = tw_tape_reason("UEF: chunk header cut short at byte %zu", at);
      rc = TW_E_IMAGE_DAMAGED;
      break;
    }
    const auto id = static_cast<uint16_t>(le(p + at, 2));
    const uint32_t len = le(p + at + 2, 4);
    // Compared with what is left rather than by adding to `at`, which a huge length could
    // overflow; the test above ensures that n - at - 6 does not wrap.
    if (len > n - at - 6) {
      *why = tw_tape_reason("UEF: chunk %04X at byte %zu cut short (%u bytes, %zu present)", id, at,
                            len, n - at - 6);
      rc = TW_E_IMAGE_DAMAGED;
      break;
    }
    if (!u.chunk(id, p + at + 6, len, at, why)) {
      rc = TW_E_IMAGE_DAMAGED;
      break;
    }
    at += 6 + size_t{len};
  }
  // Reached after a break too, so bits still in the framer and the duration are not lost on
  // damage.
  u.finish();
  return rc;
}

}  // namespace

bool tw_tape_looks_like_uef(const uint8_t* data, size_t len) {
  if (len >= sizeof MAGIC && std::memcmp(data, MAGIC, sizeof MAGIC) == 0) return true;
  if (len < 2 || data[0] != 0x1f || data[1] != 0x8b) return false;
  // Only the first bytes are inflated to see what the stream holds.
  z_stream zs{};
  // In zlib, 16 added to the window bits selects the gzip wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  uint8_t head[sizeof MAGIC];
  zs.next_in = const_cast<Bytef*>(data);
  // zlib counts input in a uInt, which may be narrower than size_t; the first bytes need far less
  // than this.
  zs.avail_in = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
  zs.next_out = head;
  zs.avail_out = sizeof head;
  int rc = Z_OK;
  while (rc == Z_OK && zs.avail_out > 0) rc = inflate(&zs, Z_NO_FLUSH);
  // A stream that ends or fails early leaves room in head, and its unfilled bytes are then not
  // compared.
  const bool uef = zs.avail_out == 0 && std::memcmp(head, MAGIC, sizeof MAGIC) == 0;
  inflateEnd(&zs);
  return uef;
}

int tw_tape_parse_uef(const uint8_t* data, size_t len, tw_tape_image_t* image, std::string* why) {
  *image = tw_tape_image_t{};
  image->format = tw_tape_image_format::uef;
  if (len >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    std::vector<uint8_t> raw;
    std::string inflate_why;
    // A damaged stream is not refused at once: whatever was inflated before the damage goes
    // through the chunk reader below.
    int rc = tw_tape_inflate(data, len, true, TW_UEF_INFLATE_LIMIT, &raw, &inflate_why);
    if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) {
      *why = "UEF: " + inflate_why;
      return rc;
    }
    int chunks_rc = read_chunks(raw.data(), raw.size(), image, why);
    // With an intact stream the chunk reader's verdict stands. With a damaged one it stands only
    // if the signature is wrong, as then there is nothing to keep.
    if (rc == TW_OK || chunks_rc == TW_E_IMAGE) return chunks_rc;
    // The chunks before the damage are read; the stream's own reason comes first.
    *why = "UEF: " + inflate_why;
    return TW_E_IMAGE_DAMAGED;
  }
  return read_chunks(data, len, image, why);
}
