// Independent bit layer for end-to-end checks: atoms -> bits -> 8N1 bytes,
// and CSW pulse lists -> atoms.
//
// Atom strings hold '0' (half of a 1200 Hz cycle) and '1' (one 2400 Hz
// cycle); any other character separates stretches that are decoded on
// their own (no byte spans a separator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tw_decoded_bytes {
  std::vector<uint8_t> bytes;
  std::vector<size_t> atom_index;  // per byte: index of the first atom of its start bit
  int odd_runs = 0;        // odd-length runs of equal atoms inside a stretch (one atom dropped)
  int framing_errors = 0;  // start bits whose stop bit was 0 (search resumed one bit later)
  int incomplete = 0;      // a start bit with fewer than nine bits after it before a stretch end
  int bad_pulses = 0;  // pulse lists only: pulses too short to classify, odd runs of short pulses
};

// Pairs atoms into bits ("00" -> '0', "11" -> '1'), run by run: a run of n
// equal atoms gives n / 2 bits. An odd run inside a stretch counts in
// *odd_runs; odd runs of '1' at the edges of a stretch (leader or idle
// tone cut anywhere) do not. Separators are kept as ' '.
std::string tw_atoms_to_bits(const std::string& atoms, int* odd_runs = nullptr);

// Finds 8N1 bytes in a bit string ('0', '1', separators).
tw_decoded_bytes tw_bits_to_bytes(const std::string& bits);

// Both steps; atom_index refers to the atom string.
tw_decoded_bytes tw_atoms_to_bytes(const std::string& atoms);

// Classifies pulse widths against the rate, ignoring pulse levels (either
// starting polarity) and tolerating tape speeds 0.95..1.05: a pulse of
// about rate / 2403.8 samples is a '0' atom, two pulses of half that a '1'
// atom; much longer pulses (silence) become ' ', too short ones '?'.
std::string tw_csw_pulses_to_atoms(const std::vector<uint32_t>& pulses, uint32_t rate,
                                   int* bad_pulses = nullptr);

tw_decoded_bytes tw_csw_pulses_to_bytes(const std::vector<uint32_t>& pulses, uint32_t rate);

struct tw_frexo_file;

// The bytes of every data and squawk span of a FREXO image, one entry per
// span, in order. A data span ends at its last '0' atom (the 2400 Hz tone
// after it belongs to the next leader span), so when a leader follows, its
// cycles continue the span as '1' atoms: the last byte's high 1-bits and
// stop bit are found there.
std::vector<tw_decoded_bytes> tw_frexo_bytes(const tw_frexo_file& file);
