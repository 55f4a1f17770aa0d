// Arbitrary argument vectors through the option parser, the settings
// report and the pre-run path checks (which only look at paths). The
// input is split on NUL bytes; argument 0 is the program path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/tarnwick/command_line.h"
#include "apps/tarnwick/paths.h"
#include "common/aligned.h"
#include "common/console.h"
#include "records/settings.h"

namespace {

// What an accepted command line guarantees to the rest of the run.
bool settings_hold_together(const tw_cli_t& s) {
  const bool freq = s.sync_method == TW_SYNC_FREQ;
  if (s.input_filename == nullptr) return false;
  if (!s.frexo_filename && !s.frexoz_filename && !s.csw_filename) return false;
  if (s.sync_method < TW_SYNC_WALK || s.sync_method > TW_SYNC_PLL) return false;
  if (freq &&
      (s.phase_scheme != TW_PHASE_NONE || s.phase_det != TW_PHASEDET_NONE || s.force_shift_set))
    return false;
  if (!freq && (s.phase_scheme < TW_PHASE_AUTO || s.phase_scheme > TW_PHASE_BLOCK ||
                s.phase_det < TW_PHASEDET_PLL || s.phase_det > TW_PHASEDET_WALK))
    return false;
  if (s.hf_scale < 0.4f || s.hf_scale > 3.5f) return false;
  if (s.force_shift < -2 || s.force_shift > 2) return false;
  if (s.hush_factor < 0.0 || s.hush_factor > 0.00045 + 1e-12) return false;
  if (s.no_default_odd_fix && s.sync_method == TW_SYNC_WALK) return false;
  if (s.no_csw_phase_fix && s.csw_filename == nullptr) return false;
  if (s.inspect_allow_overwrite != s.allow_overwrite) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts{"tarnwick"};
  if (size > 0) {
    parts.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        parts.emplace_back();
      } else {
        parts.back().push_back(static_cast<char>(data[i]));
      }
    }
  }
  std::vector<char*> argv;
  for (std::string& p : parts) argv.push_back(p.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(parts.size());

  tw_console_capture_begin();
  tw_cli_t s{};
  const long long live = tw_alloc_live();
  const int rc = tw_cli(&s, argc, argv.data());
  if (rc != 0 && rc != 5 && rc != 14 && rc != 21 && rc != 24) abort();
  if (rc == 0) {
    if (!settings_hold_together(s)) abort();
    tw_cli_report(&s);
    tw_check_output_paths(&s);
  }
  tw_cli_release(&s);
  if (tw_alloc_live() != live) abort();
  tw_console_capture_end();
  return 0;
}
