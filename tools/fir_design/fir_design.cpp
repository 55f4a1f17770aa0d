// Designs the program's six fixed FIR filters and writes
// src/audio/fir_tables.cpp.
//
// Each filter is symmetric with an odd number of taps N = 2M + 1, so its
// amplitude response is A(w) = a0 + 2 * sum_k a_k cos(k w) with
// a_k = h[M - k]. The coefficients are the weighted least-squares fit of A
// on a dense frequency grid to a target curve drawn through the wanted
// response points, subject to exact equality constraints:
//   - A at every pass-band response point equals the wanted value;
//   - the centre tap and the first three taps keep their wanted values.
// Stop-band points are not constrained but carry a large weight; after each
// solve the weights of grid points whose |A| exceeds the stop-band limit
// are raised and the fit is repeated.
//
// Usage: tw_fir_design [output.cpp]   (writes the table source, prints a
// report of the response at the wanted points to standard output).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kNumPoints = 11;
constexpr double kFreqs[kNumPoints] = {0, 300, 600, 1200, 1800, 2200, 2400, 2600, 3000, 3600, 4800};

struct filter_goal {
  const char* name;
  int type;
  int rate_ix;
  double rate;
  int taps;
  int delay;
  double centre;
  double first[3];
  double response[kNumPoints];
  // Pass band: response points above this are constrained exactly.
  double stop_lo, stop_hi;  // stop bands: [0, stop_lo] and [stop_hi, rate/2]
};

const filter_goal kGoals[] = {
    {"input bandpass, 22050 Hz",
     3,
     1,
     22050,
     77,
     41,
     0.27785942,
     {0.0140447384, 0.0239313897, 0.0317508578},
     {0.010, 0.376, 1.234, 1.235, 1.230, 0.822, 1.214, 0.999, 1.178, 0.008, 0.010},
     0,
     3600},
    {"input bandpass, 44100 Hz",
     3,
     2,
     44100,
     147,
     73,
     0.13845472,
     {0.00768505875, 0.00674718944, 0.00892988127},
     {0.010, 0.348, 1.276, 1.205, 1.034, 0.849, 0.782, 1.172, 1.049, 0.010, 0.004},
     0,
     3600},
    {"input bandpass, 48000 Hz",
     3,
     3,
     48000,
     167,
     82,
     0.128456265,
     {0.00704032835, 0.00690075941, 0.00946470629},
     {0.008, 0.365, 1.244, 1.244, 1.236, 0.801, 1.212, 1.027, 1.158, 0.000, 0.008},
     0,
     3600},
    {"carrier bandpass, 22050 Hz",
     1,
     1,
     22050,
     91,
     45,
     0.0270713717,
     {0.00468395697, -0.000838064589, -0.00244653691},
     {0.010, 0.009, 0.008, 0.001, 0.007, 0.368, 0.726, 0.373, 0.008, 0.002, 0.002},
     1800,
     3000},
    {"carrier bandpass, 44100 Hz",
     1,
     2,
     44100,
     221,
     110,
     0.023864612,
     {0.00304303505, 0.000180349365, 0.000166981801},
     {0.006, 0.004, 0.002, 0.000, 0.005, 0.609, 1.391, 0.609, 0.005, 0.000, 0.006},
     1800,
     3000},
    {"carrier bandpass, 48000 Hz",
     1,
     3,
     48000,
     207,
     104,
     0.0145796454,
     {-0.00204613013, 0.00359481736, 0.0022611625},
     {0.009, 0.005, 0.002, 0.007, 0.008, 0.428, 0.870, 0.427, 0.008, 0.007, 0.009},
     1800,
     3000},
};

constexpr double kStopLimit = 0.009;  // aim a little inside 0.01
constexpr double kPassPoint = 0.05;   // response points above this are constrained

// Solves the dense system A x = b (n x n, row-major) by Gaussian
// elimination with partial pivoting. Returns false when singular.
bool solve(std::vector<double>& a, std::vector<double>& b, int n) {
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
    if (std::fabs(a[piv * n + c]) < 1e-300) return false;
    if (piv != c) {
      for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[piv * n + k]);
      std::swap(b[c], b[piv]);
    }
    for (int r = c + 1; r < n; ++r) {
      double f = a[r * n + c] / a[c * n + c];
      if (f == 0.0) continue;
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= a[r * n + k] * b[k];
    b[r] = s / a[r * n + r];
  }
  return true;
}

// Basis of the amplitude response at angular frequency w.
void basis(int m, double w, std::vector<double>& phi) {
  phi[0] = 1.0;
  for (int k = 1; k <= m; ++k) phi[k] = 2.0 * std::cos(k * w);
}

// Target curve: straight lines between the wanted points in the pass band
// and transition, zero in the stop bands.
double target(const filter_goal& s, double f) {
  if (f <= s.stop_lo || f >= s.stop_hi) return 0.0;
  for (int i = 0; i + 1 < kNumPoints; ++i) {
    if (f >= kFreqs[i] && f <= kFreqs[i + 1]) {
      double y0 = s.response[i], y1 = s.response[i + 1];
      if (kFreqs[i] <= s.stop_lo || kFreqs[i] >= s.stop_hi) y0 = 0.0;
      if (kFreqs[i + 1] <= s.stop_lo || kFreqs[i + 1] >= s.stop_hi) y1 = 0.0;
      double t = (f - kFreqs[i]) / (kFreqs[i + 1] - kFreqs[i]);
      return y0 + t * (y1 - y0);
    }
  }
  return 0.0;
}

bool in_stop(const filter_goal& s, double f) { return f <= s.stop_lo || f >= s.stop_hi; }

// Amplitude response of the single-precision taps.
double amplitude(const std::vector<double>& h, double f, double rate) {
  const int m = static_cast<int>(h.size() / 2);
  double w = 2.0 * M_PI * f / rate;
  double a = static_cast<float>(h[m]);
  for (int k = 1; k <= m; ++k)
    a += 2.0 * static_cast<double>(static_cast<float>(h[m - k])) * std::cos(k * w);
  return a;
}

std::vector<double> design(const filter_goal& s) {
  const int m = (s.taps - 1) / 2;
  const int nv = m + 1;
  const int grid = 8 * s.taps + 400;
  std::vector<double> freqs(grid), want(grid), weight(grid);
  for (int g = 0; g < grid; ++g) {
    freqs[g] = 0.5 * s.rate * g / (grid - 1);
    want[g] = target(s, freqs[g]);
    bool stop = in_stop(s, freqs[g]);
    // The transitions next to the stop bands are left nearly free.
    bool transition = !stop && ((s.type == 3 && (freqs[g] > 3000 || freqs[g] < 600)) ||
                                (s.type == 1 && (freqs[g] < 2200 || freqs[g] > 2600)));
    weight[g] = stop ? 50.0 : transition ? 0.02 : 1.0;
  }

  // Equality constraints: rows of C a = d.
  std::vector<std::vector<double>> crow;
  std::vector<double> cval;
  std::vector<double> phi(nv);
  for (int i = 0; i < kNumPoints; ++i) {
    if (s.response[i] <= kPassPoint || in_stop(s, kFreqs[i])) continue;
    basis(m, 2.0 * M_PI * kFreqs[i] / s.rate, phi);
    crow.push_back(phi);
    cval.push_back(s.response[i]);
  }
  auto fix_tap = [&](int k, double v) {
    std::vector<double> r(nv, 0.0);
    r[k] = 1.0;
    crow.push_back(r);
    cval.push_back(v);
  };
  fix_tap(0, s.centre);
  for (int j = 0; j < 3; ++j) fix_tap(m - j, s.first[j]);
  const int nc = static_cast<int>(crow.size());

  std::vector<double> h(s.taps), best;
  double best_worst = 1e300;
  for (int iter = 0; iter < 60; ++iter) {
    const int n = nv + nc;
    std::vector<double> a(static_cast<size_t>(n) * n, 0.0), b(n, 0.0);
    for (int g = 0; g < grid; ++g) {
      basis(m, 2.0 * M_PI * freqs[g] / s.rate, phi);
      for (int r = 0; r < nv; ++r) {
        double wr = weight[g] * phi[r];
        b[r] += wr * want[g];
        for (int c = 0; c < nv; ++c) a[r * n + c] += wr * phi[c];
      }
    }
    for (int i = 0; i < nc; ++i) {
      for (int c = 0; c < nv; ++c) {
        a[(nv + i) * n + c] = crow[i][c];
        a[c * n + nv + i] = crow[i][c];
      }
      b[nv + i] = cval[i];
    }
    if (!solve(a, b, n)) {
      std::fprintf(stderr, "%s: singular system\n", s.name);
      return {};
    }
    for (int k = 0; k <= m; ++k) h[m - k] = h[m + k] = b[k];
    // The solve meets the fixed taps to rounding error; store them exactly.
    h[m] = s.centre;
    for (int j = 0; j < 3; ++j) h[j] = h[s.taps - 1 - j] = s.first[j];

    // Raise the weight wherever the stop band is still above the limit
    // (Lawson-style reweighting), keeping the weights in a range where the
    // system stays well conditioned.
    double worst = 0.0, wmax = 0.0;
    for (int g = 0; g < grid; ++g) {
      if (!in_stop(s, freqs[g])) continue;
      double v = std::fabs(amplitude(h, freqs[g], s.rate));
      worst = std::max(worst, v);
      if (v > kStopLimit) weight[g] *= (v / kStopLimit) * (v / kStopLimit);
      wmax = std::max(wmax, weight[g]);
    }
    if (wmax > 1e5)
      for (int g = 0; g < grid; ++g)
        if (in_stop(s, freqs[g])) weight[g] = std::max(weight[g] * 1e5 / wmax, 1.0);
    if (worst < best_worst) {
      best_worst = worst;
      best = h;
    }
    if (worst <= kStopLimit) break;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = argc > 1 ? argv[1] : nullptr;
  std::string src =
      "// Coefficient tables of the fixed FIR filters, generated by\n"
      "// tools/fir_design (run it to regenerate this file). Symmetric, linear\n"
      "// phase; stored in double precision, used in single precision.\n"
      "#include \"audio/fir_tables.h\"\n\nnamespace {\n\n";
  std::string index;
  int status = 0;
  for (const filter_goal& s : kGoals) {
    std::vector<double> h = design(s);
    if (h.empty()) return 1;
    std::printf("%s (type %d, %d taps, delay %d)\n ", s.name, s.type, s.taps, s.delay);
    double worst_pass = 0.0, worst_stop = 0.0;
    for (int i = 0; i < kNumPoints; ++i) {
      double a = std::fabs(amplitude(h, kFreqs[i], s.rate));
      std::printf(" %4.0f:%.3f", kFreqs[i], a);
      if (in_stop(s, kFreqs[i]) || s.response[i] <= kPassPoint)
        worst_stop = std::max(worst_stop, a);
      else
        worst_pass = std::max(worst_pass, std::fabs(a / s.response[i] - 1.0));
    }
    double band_stop = 0.0, band_peak = 0.0;
    for (int g = 0; g <= 20000; ++g) {
      double f = 0.5 * s.rate * g / 20000;
      double a = std::fabs(amplitude(h, f, s.rate));
      if (in_stop(s, f))
        band_stop = std::max(band_stop, a);
      else
        band_peak = std::max(band_peak, a);
    }
    std::printf(
        "\n  pass points worst relative error %.4f, stop points worst %.4f, "
        "whole stop band worst %.4f, pass band peak %.3f\n",
        worst_pass, worst_stop, band_stop, band_peak);
    if (worst_pass > 0.01 || band_stop > 0.0105) status = 2;

    char name[64];
    std::snprintf(name, sizeof name, "k%s%d", s.type == 3 ? "Input" : "Carrier", s.rate_ix);
    src += "const double " + std::string(name) + "[" + std::to_string(s.taps) + "] = {\n";
    for (int k = 0; k < s.taps; ++k) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s%.17g,", k % 4 == 0 ? "    " : " ", h[k]);
      src += buf;
      if (k % 4 == 3 || k + 1 == s.taps) src += "\n";
    }
    src += "};\n\n";
    char row[160];
    std::snprintf(row, sizeof row, "    {%d, %d, %d, %d, %s},  // %s\n", s.type, s.rate_ix, s.taps,
                  s.delay, name, s.name);
    index += row;
  }
  src += "}  // namespace\n\nconst tw_fir_table_t tw_fir_tables[TW_FIR_NUM_TABLES] = {\n" + index +
         "};\n";
  if (out_path) {
    FILE* f = std::fopen(out_path, "w");
    if (!f || std::fwrite(src.data(), 1, src.size(), f) != src.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", out_path);
      return 1;
    }
  }
  if (status) std::printf("some response is outside its limits\n");
  return status;
}
