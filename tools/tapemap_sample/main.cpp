// tw-tapemap-sample: writes the report page of a synthetic tape.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tapemap/html.h"
#include "tapemap_sample/sample.h"

// Fills a map through tw_tapemap_sample and hands it to tw_tapemap_write. An unknown option, a
// second path or a missing value clears out, so the usage check catches it. Returns 2 for bad
// arguments and 1 for a failed write.
int main(int argc, char** argv) {
  double minutes = 120;
  unsigned long long seed = 1;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc) {
      minutes = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (argv[i][0] != '-' && !out) {
      out = argv[i];
    } else {
      out = nullptr;
      break;
    }
  }
  // The negated test also refuses NaN; text that atof cannot parse becomes 0 and fails here too.
  if (!out || !(minutes > 0)) {
    std::fprintf(stderr, "Usage: tw-tapemap-sample [--minutes M] [--seed N] OUTPUT.html\n");
    return 2;
  }
  tw_tapemap_t m;
  tw_tapemap_sample(minutes * 60.0, seed, &m);
  std::string err;
  if (tw_tapemap_write(out, m, true, "-!", nullptr, &err) != 0) {
    std::fprintf(stderr, "%s: %s\n", out, err.c_str());
    return 1;
  }
  std::printf("%s: %zu blocks over %.0f minutes\n", out, m.blocks.size(), minutes);
  return 0;
}
