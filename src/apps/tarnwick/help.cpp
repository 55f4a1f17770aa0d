// The help text. Option names and values come from the same constants the
// parser matches, so the two cannot drift apart.
#include <cmath>

#include "apps/tarnwick/command_line.h"
#include "common/console.h"
#include "output/outputs.h"
#include "sync/methods.h"

namespace {

// The name of the method an option does not apply to.
const char* method_without(bool tw_sync_method_t::*applies) {
  // The flag is passed as a pointer to member, so one search serves each option that some sync
  // method lacks. The first table row whose flag is false wins; if a second method lacked the
  // option too, the help text would still name just the first.
  for (const tw_sync_method_t& m : tw_sync_methods)
    if (!(m.*applies)) return m.name;
  // Reached when the option applies to every method in the table.
  return "?";
}

}  // namespace

// Descriptions start at column 24, and the blanks before them are typed by hand to suit the
// present length of each switch. For "--hush-thresh" that is 2 + 13 + 3 + 3 ("<n>") + 3 = 24.
// Renaming a switch in command_line.h to a longer or shorter word therefore shifts its line, and
// the blanks here must be changed with it.
void tw_print_usage(const char* program_path) {
  const char* nl = "\n";  // a blank line before a section heading
  // Turns the stored default factor back into the 0-100 number the user types, the inverse of n /
  // 100 * TW_HUSH_SCALE. A factor of 0.00009, for example, gives 100 * 0.00009 / 0.00045 = 20. The
  // rounding matters because the division may land just under a whole number, and the cast alone
  // would then drop to the number below.
  const int hush_default =
      static_cast<int>(std::round(100.0 * TW_DEFAULT_HUSH_FACTOR / TW_HUSH_SCALE));

  tw_printf("Usage:\n\n");
  tw_printf("  %s [options] <input file>\n\n", program_path);
  tw_printf("Input file is audio supported by libsndfile (e.g. WAV, AIFF, maybe FLAC).\n");
  tw_printf("By default, output is written to %s.\n", TW_DEFAULT_FREXO_NAME);

  tw_printf("%sOutput options:\n", nl);
  tw_printf("  %s                    allow overwriting of output files (incl. inspect files)\n",
            TW_OPT_OVERWRITE);
  // One line per row of the output table, so a new output shows up here without an edit. Only a
  // row marked is_default gets the default name, and the newline is held back until that has been
  // decided.
  for (const tw_output_t& o : tw_outputs) {
    tw_printf("  %s <filename>         output %s filename", o.option, o.help);
    if (o.is_default) tw_printf(" (default: %s)", TW_DEFAULT_FREXO_NAME);
    tw_printf("\n");
  }
  tw_printf("                        (");
  // Joins the switches as a spoken list. With three outputs, k = 0 has nothing before it, k = 1
  // gets ", " and k = 2, the last, gets " and ".
  for (int k = 0; k < TW_OUTPUT_COUNT; ++k)
    tw_printf("%s%s",
              k == 0                     ? ""
              : k + 1 == TW_OUTPUT_COUNT ? " and "
                                         : ", ",
              tw_outputs[k].option);
  tw_printf(" may be provided in combination)\n");
  tw_printf("  %s    do NOT autocorrect CSW phase for MakeUEF\n", TW_OPT_NO_CSW_PHASE_FIX);

  tw_printf("\nInput options:\n");
  tw_printf("  %s (L|R)              pick channel from stereo file (left is default)\n",
            TW_OPT_CHANNEL);
  tw_printf("  %s                    bandpass-filter the input (not usually helpful)\n",
            TW_OPT_PREFILTER);
  tw_printf("  %s                    normalise the input (not usually helpful)\n",
            TW_OPT_NORMALISE);

  tw_printf("%sSync options:\n", nl);
  tw_printf("  %s <method>           sync recovery: <method> may be one of:\n", TW_OPT_SYNC);
  // The name is padded to nine characters to line up the help texts; a longer name would push its
  // own text to the right.
  for (const tw_sync_method_t& m : tw_sync_methods)
    tw_printf("                          %-9s%s\n", m.name, m.help);

  tw_printf("\nPhase detection options:\n");
  // In the list below, each text begins 13 characters after the start of its value: "auto" is
  // followed by 9 blanks, "block" by 8, and the degree values share the space with their letter
  // form.
  tw_printf("  %s <pmode>            input phase mode; <pmode> may be one of:\n", TW_OPT_PHASE);
  tw_printf("                          %s         fixed phase, autodetected [default]\n",
            TW_PHASE_NAME_AUTO);
  tw_printf("                          %s        per-block phase, autodetected\n",
            TW_PHASE_NAME_BLOCK);
  tw_printf("                          %s   or '%s'   force fixed 0-degree phase\n",
            TW_PHASE_NAME_0, TW_PHASE_LETTER_0);
  tw_printf("                          %s  or '%s'   force fixed 90-degree phase\n",
            TW_PHASE_NAME_90, TW_PHASE_LETTER_90);
  tw_printf("                          %s or '%s'   force fixed 180-degree phase\n",
            TW_PHASE_NAME_180, TW_PHASE_LETTER_180);
  tw_printf("                          %s or '%s'   force fixed 270-degree phase\n",
            TW_PHASE_NAME_270, TW_PHASE_LETTER_270);
  tw_printf(
      "  %s <m>       force phase detection scheme for %s %s/%s\n"
      "                        (the default is to match the sync method);\n"
      "                        <m> may be either:\n",
      TW_OPT_PHASE_DET, TW_OPT_PHASE, TW_PHASE_NAME_AUTO, TW_PHASE_NAME_BLOCK);
  tw_printf("                          %s     use PLL phase detection method [default]\n",
            TW_PHASEDET_NAME_PLL);
  tw_printf("                          %s    use walk phase detection method\n",
            TW_PHASEDET_NAME_WALK);

  tw_printf("%sGeneral processing options:\n", nl);
  // The limits are printed with one decimal, so a limit with two would be shown rounded.
  tw_printf("  %s  <x.x> 2400 Hz power scaling factor (%.1f -> %.1f)\n", TW_OPT_SCALE_HF,
            TW_HF_SCALE_MIN, TW_HF_SCALE_MAX);
  tw_printf("  %s   <s>   force shift in smps (%d -> %d, cannot use with %s %s)\n",
            TW_OPT_FORCE_SHIFT, TW_FORCE_SHIFT_MIN, TW_FORCE_SHIFT_MAX, TW_OPT_SYNC,
            method_without(&tw_sync_method_t::force_shift));
  // By the same formula 0 becomes a factor of 0 and 100 becomes 0.00045.
  tw_printf(
      "  %s   <n>   set threshold for silencing weak signal spans\n"
      "                          (0-100, default %d, 0 to disable)\n",
      TW_OPT_HUSH, hush_default);

  tw_printf("%sError-correction options:\n", nl);
  tw_printf(
      "  %s  don't fix odd runs by insert (PLL) or constraint (freq)\n"
      "                          (not with %s %s)\n",
      TW_OPT_NO_ODD_FIX, TW_OPT_SYNC, method_without(&tw_sync_method_t::odd_fix));
  tw_printf(
      "  %s <policy>           fix adjacent odd-run pairs by atom flipping\n"
      "                        <policy> may be one of the following: \n",
      TW_OPT_EC);
  // The six names are written out one by one rather than looped over, so a name added to
  // TW_EC_NAMES also needs a "%s" and an argument here.
  tw_printf("                          %s, %s, %s, %s, %s, %s.\n", TW_EC_NAMES[0], TW_EC_NAMES[1],
            TW_EC_NAMES[2], TW_EC_NAMES[3], TW_EC_NAMES[4], TW_EC_NAMES[5]);

  tw_printf("%sDiagnostic options:\n", nl);
  tw_printf("  %s <dir>   save intermediate data as WAV files to directory\n", TW_OPT_INSPECT_DIR);

  tw_printf("%sOther options:\n", nl);
  tw_printf("  %s                    quieter; suppress progress updates\n", TW_OPT_QUIET);
  tw_printf("  %s                    verbose (extra warnings)\n", TW_OPT_VERBOSE);
  tw_printf("  %s                    show this help text\n", TW_OPT_HELP);
}
