// Command line: the option parser, the help text and the settings report.
#pragma once
#include "records/settings.h"

// Switch and value names, shared by the parser and the help text.
// (The outputs' switches are in their table, output/outputs.h.)
inline constexpr char TW_OPT_NO_CSW_PHASE_FIX[] = "--no-csw-phase-fix";
inline constexpr char TW_OPT_CHANNEL[] = "-c";
inline constexpr char TW_OPT_PREFILTER[] = "-f";
inline constexpr char TW_OPT_NORMALISE[] = "-n";
inline constexpr char TW_OPT_SYNC[] = "-s";
inline constexpr char TW_OPT_PHASE[] = "-p";
inline constexpr char TW_OPT_PHASE_DET[] = "--phase-det";
inline constexpr char TW_OPT_SCALE_HF[] = "--scale-hf-pwr";
inline constexpr char TW_OPT_FORCE_SHIFT[] = "--force-shift";
inline constexpr char TW_OPT_HUSH[] = "--hush-thresh";
inline constexpr char TW_OPT_NO_ODD_FIX[] = "--no-default-odd-fix";
inline constexpr char TW_OPT_EC[] = "-e";
inline constexpr char TW_OPT_INSPECT_DIR[] = "--inspect-dir";
inline constexpr char TW_OPT_QUIET[] = "-q";
inline constexpr char TW_OPT_VERBOSE[] = "-v";
inline constexpr char TW_OPT_HELP[] = "-h";
inline constexpr char TW_OPT_END[] = "--";

// Phase detection methods ("--phase-det"); the sync methods' names are
// in their table (sync/methods.h).
inline constexpr char TW_PHASEDET_NAME_PLL[] = "pll";
inline constexpr char TW_PHASEDET_NAME_WALK[] = "walk";

inline constexpr char TW_PHASE_NAME_AUTO[] = "auto";
inline constexpr char TW_PHASE_NAME_BLOCK[] = "block";
inline constexpr char TW_PHASE_NAME_0[] = "0";
inline constexpr char TW_PHASE_NAME_90[] = "90";
inline constexpr char TW_PHASE_NAME_180[] = "180";
inline constexpr char TW_PHASE_NAME_270[] = "270";
inline constexpr char TW_PHASE_LETTER_0[] = "a";
inline constexpr char TW_PHASE_LETTER_90[] = "b";
inline constexpr char TW_PHASE_LETTER_180[] = "c";
inline constexpr char TW_PHASE_LETTER_270[] = "d";

// Error-correction policy names, indexed by policy - 1.
inline constexpr const char* TW_EC_NAMES[6] = {"singleton", "confidence", "zero",
                                               "one",       "early",      "late"};

inline constexpr double TW_HF_SCALE_MIN = 0.4;
inline constexpr double TW_HF_SCALE_MAX = 3.5;
inline constexpr int TW_FORCE_SHIFT_MIN = -2;
inline constexpr int TW_FORCE_SHIFT_MAX = 2;
// One step of "--hush-thresh" n: hush_factor = n / 100 * this.
inline constexpr double TW_HUSH_SCALE = 0.00045;

// Fills the settings (cleared by the caller) from argv; 0, 5, 14, 21 or 24.
// Whatever the result, the copies made so far belong to the settings and
// are released with tw_cli_release.
int tw_cli(tw_cli_t* settings, int argc, char** argv);

// Releases the names the settings own and clears the record.
void tw_cli_release(tw_cli_t* settings);

void tw_print_usage(const char* program_path);
void tw_cli_report(const tw_cli_t* settings);
