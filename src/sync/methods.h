// The sync methods: one row per method with everything the program knows
// of it. The option parser, the help text, the settings report, the
// inspection selection, the decoding run and the dispatcher read these
// rows; a new method is its own file plus one row.
#pragma once
#include <cstdint>

#include "analysis/goertzel.h"
#include "inspect/inspect.h"
#include "records/spans.h"
#include "sync/walk_features.h"

// What a method's entry function reads: the data spans to give atoms, and
// what the stages before the sync made.
struct tw_sync_job_t {
  int64_t nsamples;
  int rate;
  tw_span_t* spans;
  int count;
  int8_t** carriers;  // four, per phase (PLL)
  tw_inspect_block_t* insp;
  bool progress;
  const tw_goertzel_t* g;  // power tracks (freq)
  float max_power;
  const tw_walk_feature_t* features;  // walk features (walk)
  int64_t num_features;
  bool verbose;
  bool no_default_odd_fix;
};

struct tw_sync_method_t {
  uint8_t id;                     // tw_sync_method
  const char* name;               // the value of "-s"
  const char* help;               // its words in the help text
  const char* report;             // "Using %s sync generation."
  char inspect_letter;            // the method letter of the inspection slot codes
  bool is_default;                // the method without "-s"
  bool walk_features;             // needs the walk features
  bool carriers;                  // needs the PLL carriers (one for a forced phase, else all four)
  bool phases;                    // measures span phases: "-p" and "--phase-det" apply
  uint8_t phase_det;              // the phase detection it uses unless told otherwise
  bool force_shift;               // "--force-shift" applies
  bool odd_fix;                   // "--no-default-odd-fix" applies ...
  const char* no_odd_fix_report;  // ... and the report says this then
  bool inserts_at_odd_runs;       // repairs odd runs by inserting atoms after the sync
  float hf_scale;                 // 2400 Hz power scale unless "--scale-hf-pwr" is given
  int (*sync)(const tw_sync_job_t* job);  // gives the data spans their atoms
};

inline constexpr int TW_SYNC_METHOD_COUNT = 3;
// In the order of the help text.
extern const tw_sync_method_t tw_sync_methods[TW_SYNC_METHOD_COUNT];

// The row of a method; null for an id or name that is none.
const tw_sync_method_t* tw_sync_method_by_id(uint8_t id);
const tw_sync_method_t* tw_sync_method_by_name(const char* name);
const tw_sync_method_t* tw_sync_method_default();

struct tw_cli_t;

// What a method implies where the options said nothing: a method that
// measures phases takes the automatic scheme and its own phase detection,
// and every method its own 2400 Hz power scale. Written once for
// tarnwick's command line and for every other caller of the decoding run.
void tw_sync_method_fill_defaults(const tw_sync_method_t* m, bool phase_det_given,
                                  bool hf_scale_given, tw_cli_t* s);

// Does a run of this method and phase detection prepare PLL carriers
// (the inspection slots of carrier preparation)?
bool tw_sync_prepares_carriers(const tw_sync_method_t* m, uint8_t phase_det);
