#include "tape/csw_reader.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/codes.h"
#include "common/little_endian.h"
#include "common/tones.h"
#include "compress/inflate.h"

namespace {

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
  pulse_atoms(tw_tape_image_t* image, double rate)
      : image_(image), nominal_(rate / TW_TONE1_HZ_D) {}

  void pulse(uint32_t len) { pulses_.push_back(len); }

  // False when there is no pulse at all.
  bool finish() {
    if (pulses_.empty()) return false;
    track_speed();
    size_t i = 0;
    double pos = 0.0;
    while (i < pulses_.size() && image_->runs.size() <= tw_tape_limits().runs) {
      if (is_gap(i)) {
        double p = pulses_[i];
        tw_tape_append_run(image_, TW_TAPE_RUN_GAP, 0, pos, pos + p);
        pos += p;
        ++i;
        continue;
      }
      size_t j = i;
      while (j < pulses_.size() && !is_gap(j)) ++j;
      pos = segment(i, j, pos);
      i = j;
    }
    image_->duration = pos;
    return true;
  }

 private:
  static constexpr double DROP_COST = 0.2;  // a pulse that is no atom at all

  bool is_gap(size_t i) const {
    double a = atom_[i];
    return pulses_[i] > 2.2 * a || pulses_[i] < 0.2 * a;
  }

  void track_speed() {
    atom_.resize(pulses_.size());
    double a = nominal_;
    double pending = -1.0;  // first pulse of a possible '1' atom
    for (size_t i = 0; i < pulses_.size(); ++i) {
      atom_[i] = static_cast<float>(a);
      double p = pulses_[i];
      if (p > 2.2 * a || p < 0.2 * a) {
        pending = -1.0;
        continue;
      }
      double sample = -1.0;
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
        a += (sample - a) * 0.0625;
        if (a < 0.6 * nominal_) a = 0.6 * nominal_;
        if (a > 1.6 * nominal_) a = 1.6 * nominal_;
      }
    }
  }

  double cost_zero(size_t i) const {
    double a = atom_[i];
    double e = (pulses_[i] - a) / a;
    return e * e;
  }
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
    for (size_t k = n; k-- > 0;) {
      size_t i = from + k;
      double best = cost_zero(i) + next1;
      uint8_t pick = 0;
      if (DROP_COST + next1 < best) {
        best = DROP_COST + next1;
        pick = 2;
      }
      if (k + 1 < n) {
        double pair = cost_one(i) + next2;
        if (pair < best) {
          best = pair;
          pick = 1;
        }
      }
      choice_[k] = pick;
      next2 = next1;
      next1 = best;
    }
    for (size_t k = 0; k < n && image_->runs.size() <= tw_tape_limits().runs;) {
      double p = pulses_[from + k];
      if (choice_[k] == 1) {
        double q = pulses_[from + k + 1];
        tw_tape_append_run(image_, TW_TAPE_RUN_ONE, 1, pos, pos + p + q);
        pos += p + q;
        k += 2;
        continue;
      }
      // A dropped pulse leaves a hole in its run, as a lost atom does.
      if (choice_[k] == 0) tw_tape_append_run(image_, TW_TAPE_RUN_ZERO, 1, pos, pos + p);
      pos += p;
      ++k;
    }
    return pos;
  }

  tw_tape_image_t* image_;
  double nominal_;  // samples per atom at nominal speed
  std::vector<uint32_t> pulses_;
  std::vector<float> atom_;  // estimated atom length at each pulse
  std::vector<uint8_t> choice_;
};

}  // namespace

int tw_tape_parse_csw(const uint8_t* data, size_t len, tw_tape_image_t* image, std::string* why) {
  *image = tw_tape_image_t{};
  image->format = tw_tape_image_format::csw;
  static const char magic[] = "Compressed Square Wave\x1a";
  if (len < 23 || std::memcmp(data, magic, 23) != 0) {
    *why = "not a CSW file";
    return TW_E_IMAGE;
  }
  if (len < 0x19) {
    *why = "truncated CSW header";
    return TW_E_IMAGE;
  }
  uint8_t major = data[0x17], minor = data[0x18];
  uint32_t rate = 0, header_pulses = 0;
  uint8_t compression = 0;
  size_t body_at = 0;
  bool has_count = false;
  if (major == 2) {
    if (len < 0x34) {
      *why = "truncated CSW header";
      return TW_E_IMAGE;
    }
    rate = tw_le32(data + 0x19);
    header_pulses = tw_le32(data + 0x1D);
    compression = data[0x21];
    body_at = 0x34 + static_cast<size_t>(data[0x23]);
    has_count = true;
  } else if (major == 1) {
    if (len < 0x20) {
      *why = "truncated CSW header";
      return TW_E_IMAGE;
    }
    rate = tw_le16(data + 0x19);
    compression = data[0x1B];
    body_at = 0x20;
  } else {
    *why = tw_tape_reason("unsupported CSW version %u.%02u", major, minor);
    return TW_E_IMAGE;
  }
  if (body_at > len) {
    *why = "truncated CSW header";
    return TW_E_IMAGE;
  }
  if (rate < 1 || rate > TW_TAPE_RATE_MAX) {
    *why = tw_tape_reason("illegal sample rate %u in the CSW header", rate);
    return TW_E_IMAGE;
  }
  if (rate < TW_TAPE_RATE_MIN) {
    *why = tw_tape_reason("sample rate %u Hz is too low for the tape tones", rate);
    return TW_E_IMAGE;
  }
  if (compression != 1 && !(compression == 2 && major == 2)) {
    *why = tw_tape_reason("unknown CSW compression type %u", compression);
    return TW_E_IMAGE;
  }
  image->rate = static_cast<int>(rate);

  // A damaged body still gives the pulses before the damage. A compressed
  // body is read as it inflates, and no further than the pulse limit, so
  // a small file cannot take more memory than the pulses it may hold.
  std::string damage;
  pulse_atoms atoms(image, rate);
  uint64_t pulses = 0;
  uint8_t carry[5];  // a long pulse cut by the end of a piece
  size_t carried = 0;
  bool too_long = false;
  auto take = [&](const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (carried > 0) {
        while (carried < 5 && i < n) carry[carried++] = p[i++];
        if (carried < 5) break;
        carried = 0;
        const uint32_t v = tw_le32(carry + 1);
        if (v == 0) continue;  // holds no time; nothing to classify
        atoms.pulse(v);
      } else if (p[i] == 0) {
        if (n - i < 5) {
          while (i < n) carry[carried++] = p[i++];
          break;
        }
        const uint32_t v = tw_le32(p + i + 1);
        i += 5;
        if (v == 0) continue;
        atoms.pulse(v);
      } else {
        atoms.pulse(p[i++]);
      }
      if (++pulses > tw_tape_limits().pulses) {
        too_long = true;
        return false;
      }
    }
    return true;
  };
  if (compression == 2) {
    std::string inflate_why;
    int rc = tw_tape_inflate_each(data + body_at, len - body_at, false, TW_TAPE_INFLATE_LIMIT, take,
                                  &inflate_why);
    if (rc == TW_E_IMAGE_DAMAGED) {
      damage = "CSW body: " + inflate_why;
    } else if (rc != TW_OK) {
      *why = "CSW body: " + inflate_why;
      return rc;
    }
  } else {
    take(data + body_at, len - body_at);
  }
  if (too_long) {
    damage = "the tape is too long";
  } else if (carried > 0 && damage.empty()) {
    damage = "CSW body is truncated (a long pulse without its length)";
  }
  if (!atoms.finish()) {
    *why = damage.empty() ? "CSW file holds no pulses" : damage;
    *image = tw_tape_image_t{};
    return TW_E_IMAGE;
  }
  if (damage.empty() && image->runs.size() > tw_tape_limits().runs) damage = "the tape is too long";
  if (damage.empty() && has_count && pulses != header_pulses)
    damage = tw_tape_reason("CSW body holds %llu pulses, its header says %u (truncated?)",
                            static_cast<unsigned long long>(pulses), header_pulses);
  if (!damage.empty()) {
    *why = damage;
    return TW_E_IMAGE_DAMAGED;
  }
  return TW_OK;
}
