// The settings report: what the run is going to do, printed before any work.
#include "apps/tarnwick/command_line.h"
#include "common/console.h"
#include "output/outputs.h"
#include "sync/methods.h"

namespace {

const char* phase_scheme_name(uint8_t p) {
  switch (p) {
    case TW_PHASE_AUTO: return TW_PHASE_NAME_AUTO;
    case TW_PHASE_FIXED_0: return TW_PHASE_NAME_0;
    case TW_PHASE_FIXED_90: return TW_PHASE_NAME_90;
    case TW_PHASE_FIXED_180: return TW_PHASE_NAME_180;
    case TW_PHASE_FIXED_270: return TW_PHASE_NAME_270;
    case TW_PHASE_BLOCK: return TW_PHASE_NAME_BLOCK;
    default: return "???";
  }
}

// TW_EC_NONE has no case and would come out as "BUG", so the caller has to test for it first.
const char* ec_description(uint8_t e) {
  switch (e) {
    case TW_EC_SINGLETON: return "Singleton wins";
    case TW_EC_CONFIDENCE: return "Confident cycle wins";
    case TW_EC_ZERO: return "0-cycle wins";
    case TW_EC_ONE: return "1-cycle wins";
    case TW_EC_EARLY: return "Earlier cycle wins";
    case TW_EC_LATE: return "Later cycle wins";
    default: return "BUG";
  }
}

}  // namespace

// Needs completed settings: tw_run calls it once parsing has succeeded and before the path checks,
// so a run those checks refuse has already shown what it was asked to do.
void tw_cli_report(const tw_cli_t* s) {
  tw_printf("Input: %s\n", s->input_filename);
  for (const tw_output_t& o : tw_outputs) {
    const char* name = s->*o.field;
    // The default output gets its own wording when default_frexo is set. Otherwise an output is
    // listed if it has a name, and one with a null name is passed over.
    if (o.is_default && s->default_frexo)
      tw_printf("Using default %s output file: %s\n", o.label, name);
    else if (name != nullptr)
      tw_printf("%s output to: %s\n", o.label, name);
  }
  if (s->allow_overwrite) tw_printf("Overwriting files is permitted.\n");
  if (s->inspect_dir != nullptr)
    tw_printf("Write inspection WAVs to: %s\n", s->inspect_dir);
  const tw_sync_method_t* m = tw_sync_method_by_id(s->sync_method);
  tw_printf("Using %s sync generation.\n", m != nullptr ? m->report : "?");
  if (s->prefilter) tw_printf("Applying bandpass pre-filter.\n");
  if (s->normalise) tw_printf("Pre-normalising input amplitude.\n");
  if (m == nullptr || m->phases) {  // an unknown method shows everything it has
    tw_printf("Using phase scheme \"%s\".\n", phase_scheme_name(s->phase_scheme));
    // Any value other than TW_PHASEDET_PLL is reported as walk.
    if (s->phase_det == TW_PHASEDET_PLL) {
      tw_printf("Using PLL phase detection method.\n");
    } else {
      tw_printf("Using walk phase detection method.\n");
    }
  }
  if (s->force_shift_set) tw_printf("Forcing time-shift of %d samples.\n", s->force_shift);
  // The switch is mentioned only for a method that has a text for it; for others it is left out of
  // the report.
  if (s->no_default_odd_fix && m != nullptr && m->no_odd_fix_report != nullptr)
    tw_printf("%s\n", m->no_odd_fix_report);
  if (s->ec_policy != TW_EC_NONE) {
    tw_printf("Using atom flip error correction: %s", ec_description(s->ec_policy));
    tw_printf("\n");
  }
  if (s->verbose) tw_printf("Printing extra warnings.\n");
  if (s->quiet) tw_printf("Progress updates are disabled.\n");
  if (s->no_csw_phase_fix)
    tw_printf("Omitting synthetic, MakeUEF-friendly, polarity-correcting CSW pulses.\n");
  if (s->hf_scale_set)
    tw_printf("2400 Hz power scaler set to %f.\n", static_cast<double>(s->hf_scale));
  // This is the factor, not the number typed: "--hush-thresh 50" is shown as 0.000225.
  tw_printf("Weak signal span hush threshold: %f\n", s->hush_factor);
  tw_printf("\n");
}
