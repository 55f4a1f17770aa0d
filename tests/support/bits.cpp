/*
 * Turns atom strings and pulse widths into bytes in steps: pulses become atoms, equal atoms pair
 * into bits, and bits are framed into bytes. Each bit carries the index of its first atom, so a
 * byte can be traced back to its place in the input. Doubtful input does not stop the work; it is
 * counted in the result and the search goes on.
 */
#include "bits.h"

#include <algorithm>

#include "frexo_reader.h"

namespace {

bool is_atom(char c) { return c == '0' || c == '1'; }

// Bits with the atom index each one came from.
void pair_atoms(const std::string& atoms, std::string* bits, std::vector<size_t>* origin,
                int* odd_runs) {
  int odd = 0;
  size_t i = 0;
  const size_t n = atoms.size();
  while (i < n) {
    if (!is_atom(atoms[i])) {
      // A row of separators becomes one space. Every push to bits has a matching push to origin,
      // since frame_bytes indexes both with the same number.
      if (bits->empty() || bits->back() != ' ') {
        bits->push_back(' ');
        origin->push_back(i);
      }
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && atoms[j] == atoms[i]) ++j;
    size_t len = j - i;
    bool at_edge = (i == 0 || !is_atom(atoms[i - 1])) || (j == n || !is_atom(atoms[j]));
    // In "1110011" the three 1s touch the edge and are not counted; in "0011100" they are, and an
    // odd run of 0s counts anywhere. Either way the last atom of the run is dropped.
    if (len % 2 == 1 && !(atoms[i] == '1' && at_edge)) ++odd;
    for (size_t k = 0; k + 1 < len; k += 2) {
      bits->push_back(atoms[i]);
      origin->push_back(i + k);
    }
    i = j;
  }
  if (odd_runs) *odd_runs = odd;
}

tw_decoded_bytes frame_bytes(const std::string& bits, const std::vector<size_t>& origin) {
  tw_decoded_bytes r;
  const size_t n = bits.size();
  size_t i = 0;
  while (i < n) {
    if (bits[i] != '0') {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < n && end < i + 10 && bits[end] != ' ') ++end;
    // Fewer than ten bits means a separator or the end of the string came first; the search
    // resumes there.
    if (end - i < 10) {
      ++r.incomplete;
      i = end;
      continue;
    }
    if (bits[i + 9] != '1') {
      ++r.framing_errors;
      ++i;
      continue;
    }
    uint8_t b = 0;
    // Data bits arrive lowest first: after the start bit, 1,0,0,0,0,0,1,0 gives 1 + 64 = 0x41.
    for (int k = 0; k < 8; ++k)
      if (bits[i + 1 + k] == '1') b = static_cast<uint8_t>(b | (1u << k));
    r.bytes.push_back(b);
    r.atom_index.push_back(origin[i]);
    i += 10;
  }
  return r;
}

}  // namespace

std::string tw_atoms_to_bits(const std::string& atoms, int* odd_runs) {
  std::string bits;
  std::vector<size_t> origin;
  pair_atoms(atoms, &bits, &origin, odd_runs);
  return bits;
}

tw_decoded_bytes tw_bits_to_bytes(const std::string& bits) {
  std::vector<size_t> origin(bits.size());
  for (size_t i = 0; i < bits.size(); ++i) origin[i] = i;
  return frame_bytes(bits, origin);
}

tw_decoded_bytes tw_atoms_to_bytes(const std::string& atoms) {
  std::string bits;
  std::vector<size_t> origin;
  int odd = 0;
  pair_atoms(atoms, &bits, &origin, &odd);
  tw_decoded_bytes r = frame_bytes(bits, origin);
  r.odd_runs = odd;
  return r;
}

std::string tw_csw_pulses_to_atoms(const std::vector<uint32_t>& pulses, uint32_t rate,
                                   int* bad_pulses) {
  // Half a 2400 Hz cycle at nominal speed; a '0' atom's pulse is twice that.
  const double half = rate / (2.0 * 2403.8);
  std::string atoms;
  int bad = 0;
  size_t shorts = 0;
  auto flush_shorts = [&]() {
    if (shorts % 2 == 1) ++bad;
    atoms.append(shorts / 2, '1');
    shorts = 0;
  };
  for (uint32_t p : pulses) {
    double w = static_cast<double>(p);
    // At 44100 Hz half is about 9.17, so the limits are about 5.0, 13.8 and 24.8: a pulse of 9 is
    // short, 18 is a '0', 30 is silence and 5 is '?'. Pending shorts are flushed before another
    // atom is added, or the 1s would land out of order.
    if (w < 0.55 * half) {
      flush_shorts();
      atoms.push_back('?');
      ++bad;
    } else if (w < 1.5 * half) {
      ++shorts;
    } else if (w < 2.7 * half) {
      flush_shorts();
      atoms.push_back('0');
    } else {
      flush_shorts();
      atoms.push_back(' ');
    }
  }
  flush_shorts();
  if (bad_pulses) *bad_pulses = bad;
  return atoms;
}

tw_decoded_bytes tw_csw_pulses_to_bytes(const std::vector<uint32_t>& pulses, uint32_t rate) {
  int bad = 0;
  tw_decoded_bytes r = tw_atoms_to_bytes(tw_csw_pulses_to_atoms(pulses, rate, &bad));
  r.bad_pulses = bad;
  return r;
}

std::vector<tw_decoded_bytes> tw_frexo_bytes(const tw_frexo_file& file) {
  std::vector<tw_decoded_bytes> out;
  const std::vector<tw_frexo_span>& spans = file.spans;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!spans[i].is_data()) continue;
    std::string atoms = spans[i].atoms;
    // After its last '0' atom a byte can lack at most eight data bits and the stop bit, which is
    // 18 atoms, so 20 are enough. Extra 1s cannot start a byte.
    if (i + 1 < spans.size() && spans[i + 1].kind == tw_frexo_kind::leader)
      atoms.append(static_cast<size_t>(std::min(spans[i + 1].cycles, 20)), '1');
    out.push_back(tw_atoms_to_bytes(atoms));
  }
  return out;
}
