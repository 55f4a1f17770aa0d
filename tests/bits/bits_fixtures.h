// Small span lists whose atoms are written as value strings ("1100...").
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "records/spans.h"

// Owns the atom arrays of its spans.
struct span_list {
  std::vector<tw_span_t> spans;

  span_list() { spans.reserve(64); }
  span_list(const span_list&) = delete;
  span_list& operator=(const span_list&) = delete;
  ~span_list() {
    for (tw_span_t& s : spans) tw_free(s.atoms);
  }

  // Appends a span; atoms (one per character of `values`, '0' or '1') lie
  // at first, first + step, ... with powers that carry the value.
  tw_span_t& add(int64_t start, int64_t len, uint8_t type, const std::string& values = "",
                 int64_t first = -1, int64_t step = 18) {
    tw_span_t s = tw_span_new(start, len, type);
    s.speed = 1.0f;
    if (first < 0) first = start + 10;
    if (!values.empty()) {
      s.atoms = static_cast<tw_atom_t*>(tw_calloc(values.size() * sizeof(tw_atom_t)));
      s.num_cycs = static_cast<int32_t>(values.size());
      for (size_t k = 0; k < values.size(); k++) {
        tw_atom_t& a = s.atoms[k];
        a.smpnum = first + static_cast<int64_t>(k) * step;
        a.lock = 1.0f;
        const bool one = values[k] == '1';
        a.power0 = one ? 1.0f : 2.0f;
        a.power1 = one ? 2.0f : 1.0f;
        a.confidence = 1.0f;
      }
    }
    spans.push_back(s);
    return spans.back();
  }

  tw_span_t* data() { return spans.data(); }
  int count() const { return static_cast<int>(spans.size()); }
};

// Values as judged from the powers.
inline std::string power_values(const tw_span_t& s) {
  std::string v;
  for (int32_t k = 0; k < s.num_cycs; k++) v += s.atoms[k].power1 > s.atoms[k].power0 ? '1' : '0';
  return v;
}

// Value characters as stored.
inline std::string value_chars(const tw_span_t& s) {
  std::string v;
  for (int32_t k = 0; k < s.num_cycs; k++) v += s.atoms[k].value;
  return v;
}
