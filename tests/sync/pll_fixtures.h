// Synthetic carriers and span lists for the PLL tests.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/aligned.h"
#include "records/spans.h"

// A clipped carrier: +1/-1 square wave of freq_hz, starting at phase_cycles
// (fraction of a cycle), over n samples.
inline std::vector<int8_t> tw_test_square(int64_t n, double freq_hz, int rate,
                                          double phase_cycles = 0.0) {
  std::vector<int8_t> v((size_t)n);
  for (int64_t k = 0; k < n; ++k) {
    double ph = phase_cycles + (double)k * freq_hz / rate;
    v[(size_t)k] = std::sin(2.0 * M_PI * ph) < 0.0 ? -1 : 1;
  }
  return v;
}

// Four carrier arrays from the program's allocator (so that code which
// releases them can), each a copy of the given signal or zeros.
struct tw_test_carriers {
  int8_t* c[4] = {nullptr, nullptr, nullptr, nullptr};
  int64_t n = 0;

  explicit tw_test_carriers(int64_t len) : n(len) {
    for (auto& p : c) p = static_cast<int8_t*>(tw_calloc((size_t)len));
  }
  ~tw_test_carriers() {
    for (auto& p : c) tw_free(p);
  }
  tw_test_carriers(const tw_test_carriers&) = delete;
  tw_test_carriers& operator=(const tw_test_carriers&) = delete;

  void fill(int p, const std::vector<int8_t>& v, int64_t from = 0) {
    for (size_t k = 0; k < v.size() && from + (int64_t)k < n; ++k) c[p][from + k] = v[k];
  }
};

// Builds a contiguous span list from (type, len) pairs.
inline std::vector<tw_span_t> tw_test_spans(const std::vector<std::pair<uint8_t, int64_t>>& t,
                                            float speed = 1.0f) {
  std::vector<tw_span_t> s;
  int64_t pos = 0;
  for (auto [type, len] : t) {
    tw_span_t sp = tw_span_new(pos, len, type);
    sp.speed = speed;
    s.push_back(sp);
    pos += len;
  }
  return s;
}

inline void tw_test_free_atoms(std::vector<tw_span_t>& spans) {
  for (auto& s : spans) {
    tw_free(s.atoms);
    s.atoms = nullptr;
  }
}
