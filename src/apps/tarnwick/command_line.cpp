// The option parser: a small state machine over the arguments, then the
// checks that enforce the supported combinations and fill in the defaults
// that depend on the sync method.
#include "apps/tarnwick/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "output/outputs.h"
#include "sync/methods.h"

namespace {

// What the parser expects the next argument to be. A value state lasts for one argument, after
// which tw_cli goes back to ST_SWITCH.
enum cli_state : unsigned {
  ST_SWITCH = 0,
  ST_INPUT,
  ST_OUTPUT_NAME,  // the file of the output whose switch came last
  ST_INSPECT_DIR,
  ST_SYNC,
  ST_CHANNEL,
  ST_PHASE,
  ST_EC,
  ST_PHASE_DET,
  ST_FORCE_SHIFT,
  ST_SCALE_HF,
  ST_HUSH,
};

// Every switch but the outputs' (their table is output/outputs.h), in one
// table; `state` is the value state it announces, or ST_SWITCH for a flag.
enum cli_switch : int {
  // The order must be that of the rows in kSwitches, because find_switch returns a row number that
  // tw_cli uses as one of these values. SW_COUNT sizes that table and the `seen` array, so it
  // stays last.
  SW_OVERWRITE,
  SW_NO_CSW_PHASE_FIX,
  SW_CHANNEL,
  SW_PREFILTER,
  SW_NORMALISE,
  SW_SYNC,
  SW_PHASE,
  SW_PHASE_DET,
  SW_SCALE_HF,
  SW_FORCE_SHIFT,
  SW_HUSH,
  SW_NO_ODD_FIX,
  SW_EC,
  SW_INSPECT_DIR,
  SW_QUIET,
  SW_VERBOSE,
  SW_HELP,
  SW_END,
  SW_COUNT
};

// One switch as typed, and the state the parser enters after it.
struct switch_def {
  const char* name;
  cli_state state;
};

// A new SW_ value needs its row at the same place; without it the last row would have a null name,
// which strcmp cannot take. The TW_OPT_END row leads to ST_INPUT, so the argument after it is
// taken as the input file even if it begins with "-".
const switch_def kSwitches[SW_COUNT] = {
    {TW_OPT_OVERWRITE, ST_SWITCH},
    {TW_OPT_NO_CSW_PHASE_FIX, ST_SWITCH},
    {TW_OPT_CHANNEL, ST_CHANNEL},
    {TW_OPT_PREFILTER, ST_SWITCH},
    {TW_OPT_NORMALISE, ST_SWITCH},
    {TW_OPT_SYNC, ST_SYNC},
    {TW_OPT_PHASE, ST_PHASE},
    {TW_OPT_PHASE_DET, ST_PHASE_DET},
    {TW_OPT_SCALE_HF, ST_SCALE_HF},
    {TW_OPT_FORCE_SHIFT, ST_FORCE_SHIFT},
    {TW_OPT_HUSH, ST_HUSH},
    {TW_OPT_NO_ODD_FIX, ST_SWITCH},
    {TW_OPT_EC, ST_EC},
    {TW_OPT_INSPECT_DIR, ST_INSPECT_DIR},
    {TW_OPT_QUIET, ST_SWITCH},
    {TW_OPT_VERBOSE, ST_SWITCH},
    {TW_OPT_HELP, ST_SWITCH},
    {TW_OPT_END, ST_INPUT},
};

// Matches the whole argument exactly. The -1 is not yet an error: tw_cli then tries the table of
// outputs.
int find_switch(const char* arg) {
  for (int i = 0; i < SW_COUNT; ++i)
    if (std::strcmp(arg, kSwitches[i].name) == 0) return i;
  return -1;
}

// Owned copy into *slot; prints `oom_msg` on failure.
int store_copy(char** slot, const char* arg, const char* oom_msg) {
  *slot = tw_strdup(arg);
  // The slot is left null on failure, so releasing the settings afterwards still works.
  if (*slot == nullptr) {
    tw_printf("%s", oom_msg);
    return TW_E_OOM;
  }
  return TW_OK;
}

int parse_sync(tw_cli_t* s, const char* arg) {
  const tw_sync_method_t* m = tw_sync_method_by_name(arg);
  if (m == nullptr) {
    tw_printf("E: Unrecognised sync method \"%s\".\n", arg);
    // Listed from the last row round to the first: "pll", "walk" or "freq".
    tw_printf("   Legal options are ");
    // Starting at 1 and taking the remainder puts row 0 at the end: three rows are listed as 1, 2,
    // 0, with " or " before the last.
    for (int k = 1; k <= TW_SYNC_METHOD_COUNT; ++k) {
      const char* sep = k == 1 ? "" : k == TW_SYNC_METHOD_COUNT ? " or " : ", ";
      tw_printf("%s\"%s\"", sep, tw_sync_methods[k % TW_SYNC_METHOD_COUNT].name);
    }
    tw_printf(".\n");
    return TW_E_CLI;
  }
  s->sync_method = m->id;
  return TW_OK;
}

// Each fixed phase has two spellings, a name and a letter, that store the same value. Whether the
// sync method can use a phase at all is left to final_checks, as the sync switch may come later on
// the line.
int parse_phase_scheme(tw_cli_t* s, const char* arg) {
  struct name_value {
    const char* name;
    uint8_t value;
  };
  static const name_value kNames[] = {
      {TW_PHASE_NAME_AUTO, TW_PHASE_AUTO},       {TW_PHASE_NAME_0, TW_PHASE_FIXED_0},
      {TW_PHASE_LETTER_0, TW_PHASE_FIXED_0},     {TW_PHASE_NAME_90, TW_PHASE_FIXED_90},
      {TW_PHASE_LETTER_90, TW_PHASE_FIXED_90},   {TW_PHASE_NAME_180, TW_PHASE_FIXED_180},
      {TW_PHASE_LETTER_180, TW_PHASE_FIXED_180}, {TW_PHASE_NAME_270, TW_PHASE_FIXED_270},
      {TW_PHASE_LETTER_270, TW_PHASE_FIXED_270}, {TW_PHASE_NAME_BLOCK, TW_PHASE_BLOCK},
  };
  for (const name_value& nv : kNames) {
    if (std::strcmp(arg, nv.name) == 0) {
      s->phase_scheme = nv.value;
      return TW_OK;
    }
  }
  tw_printf("E: Unrecognised phase scheme \"%s\".\n", arg);
  return TW_E_CLI;
}

// The name's position is added to TW_EC_SINGLETON, so the six policies must be consecutive and in
// the order of TW_EC_NAMES. The third name, i = 2, stores TW_EC_SINGLETON + 2.
int parse_ec(tw_cli_t* s, const char* arg) {
  for (int i = 0; i < 6; ++i) {
    if (std::strcmp(arg, TW_EC_NAMES[i]) == 0) {
      s->ec_policy = static_cast<uint8_t>(TW_EC_SINGLETON + i);
      return TW_OK;
    }
  }
  tw_printf("E: Unrecognised error correction mode \"%s\".\n", arg);
  tw_printf("E: Legal options are %s, %s, %s, %s, %s, %s.\n", TW_EC_NAMES[0], TW_EC_NAMES[1],
            TW_EC_NAMES[2], TW_EC_NAMES[3], TW_EC_NAMES[4], TW_EC_NAMES[5]);
  return TW_E_CLI;
}

// Only stores the choice; final_checks refuses it for a sync method without phases or together
// with a fixed phase.
int parse_phase_det(tw_cli_t* s, const char* arg) {
  if (std::strcmp(arg, TW_PHASEDET_NAME_PLL) == 0) {
    s->phase_det = TW_PHASEDET_PLL;
  } else if (std::strcmp(arg, TW_PHASEDET_NAME_WALK) == 0) {
    s->phase_det = TW_PHASEDET_WALK;
  } else {
    tw_printf("E: Unrecognised phase detection method \"%s\".\n", arg);
    tw_printf("E: Legal options are \"%s\" or \"%s\".\n", TW_PHASEDET_NAME_PLL,
              TW_PHASEDET_NAME_WALK);
    return TW_E_CLI;
  }
  return TW_OK;
}

// Expects a non-empty argument, which tw_cli ensures; strtol would read an empty one as 0.
int parse_force_shift(tw_cli_t* s, const char* arg) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(arg, &end, 10);
  // `end` stops at the first character that is not part of the number, so "12x" is refused. A
  // leading sign is accepted.
  if (end == nullptr || *end != '\0') {
    tw_printf("PLL carrier-offset value was not an integer: %s\n", arg);
    return TW_E_CLI;
  }
  if (v < TW_FORCE_SHIFT_MIN || v > TW_FORCE_SHIFT_MAX) {
    tw_printf("Forced shift value (%s) was illegal (%ld; min. %d, max. %d).\n", TW_OPT_FORCE_SHIFT,
              v, TW_FORCE_SHIFT_MIN, TW_FORCE_SHIFT_MAX);
    return TW_E_CLI;
  }
  // The cast keeps the value only while both limits fit in an int8_t, so widening them means
  // widening the field.
  s->force_shift = static_cast<int8_t>(v);
  return TW_OK;
}

int parse_scale_hf(tw_cli_t* s, const char* arg) {
  bool seen_point = false;
  // Lets through digits and one point only, so strtod never sees a sign, an exponent, "inf" or
  // "nan". In "1.2.3" the second point falls to the error branch.
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p == '.' && !seen_point) {
      seen_point = true;
    } else if (*p < '0' || *p > '9') {
      tw_printf("E: \"%s\" was not a legal decimal number.\n", arg);
      return TW_E_CLI;
    }
  }
  double v = std::strtod(arg, nullptr);
  if (v < TW_HF_SCALE_MIN) {
    tw_printf("E: %s value \"%s\" was too small (min. %.1lf).\n", TW_OPT_SCALE_HF, arg,
              TW_HF_SCALE_MIN);
    return TW_E_CLI;
  }
  if (v > TW_HF_SCALE_MAX) {
    tw_printf("E: %s value \"%s\" was too large (max. %.1lf).\n", TW_OPT_SCALE_HF, arg,
              TW_HF_SCALE_MAX);
    return TW_E_CLI;
  }
  s->hf_scale = static_cast<float>(v);
  // Marks the scale as given by the user, since the value alone could equal the starting 1.0.
  s->hf_scale_set = 1;
  return TW_OK;
}

int parse_hush(tw_cli_t* s, const char* arg) {
  size_t len = std::strlen(arg);
  // At most three digits means atoi sees 999 at the largest and cannot overflow. Leading zeros are
  // fine: "007" is 7.
  bool digits = len <= 3;
  for (size_t i = 0; digits && i < len; ++i) digits = arg[i] >= '0' && arg[i] <= '9';
  if (!digits) {
    tw_printf("E: \"%s\" was not a legal value (expect 0-100).\n", arg);
    return TW_E_CLI;
  }
  int n = std::atoi(arg);
  if (n > 100) {
    tw_printf("E: %s value \"%s\" was too large (max. 100).\n", TW_OPT_HUSH, arg);
    return TW_E_CLI;
  }
  // The percentage becomes a fraction of TW_HUSH_SCALE: "50" gives 0.5 times the scale.
  s->hush_factor = static_cast<double>(static_cast<float>(n) / 100.0f) * TW_HUSH_SCALE;
  return TW_OK;
}

// The combinations the analysis supports, and the defaults that depend on
// the sync method; `seen` marks the switches given.
int final_checks(tw_cli_t* s, const bool* seen) {
  // Also catches a line that ends on a switch still waiting for its value: the input file must be
  // the last argument, so in that case none was stored.
  if (s->input_filename == nullptr) {
    tw_printf("E: No input files were provided!\n");
    return TW_E_CLI;
  }
  // The method has to be settled first, because the checks below read what it supports from its
  // row.
  if (!seen[SW_SYNC]) s->sync_method = tw_sync_method_default()->id;
  const tw_sync_method_t* m = tw_sync_method_by_id(s->sync_method);
  if (m == nullptr) {
    tw_printf("B: %s: no row for sync method %u.\n", "tw_cli",
              static_cast<unsigned>(s->sync_method));
    return TW_E_BUG;
  }
  // A method that does not work with phases refuses both phase switches, whatever their values.
  if (!m->phases) {
    if (seen[SW_PHASE_DET]) {
      tw_printf("E: Cannot use %s %s with %s.\n", TW_OPT_SYNC, m->name, TW_OPT_PHASE_DET);
      return TW_E_CLI;
    }
    if (seen[SW_PHASE]) {
      tw_printf("E: Cannot use %s with %s %s.\n", TW_OPT_PHASE, TW_OPT_SYNC, m->name);
      return TW_E_CLI;
    }
  } else if (seen[SW_PHASE_DET] && seen[SW_PHASE] && s->phase_scheme >= TW_PHASE_FIXED_0 &&
             s->phase_scheme <= TW_PHASE_FIXED_270) {
    // Reached when a detector was chosen but the phase is fixed, which leaves nothing to detect.
    // The range test above relies on the four fixed schemes being consecutive values.
    tw_printf("E: %s requires %s %s or %s %s.\n", TW_OPT_PHASE_DET, TW_OPT_PHASE,
              TW_PHASE_NAME_BLOCK, TW_OPT_PHASE, TW_PHASE_NAME_AUTO);
    return TW_E_CLI;
  }
  bool any_output = false;
  // Each output row points to its file name field in the settings, so a new output needs no change
  // in this loop.
  for (const tw_output_t& o : tw_outputs) any_output = any_output || s->*o.field != nullptr;
  for (const tw_output_t& o : tw_outputs) {
    // any_output is not updated inside the loop, so filling one default does not stop a later
    // default row from getting its name.
    if (any_output || !o.is_default) continue;
    s->*o.field = tw_strdup(TW_DEFAULT_FREXO_NAME);
    if (s->*o.field == nullptr) {
      tw_printf("E: Out of memory allocating default %s output file name.\n", o.label);
      return TW_E_OOM;
    }
    // Records that the file name was supplied here and not by the user.
    s->default_frexo = 1;
  }
  if (seen[SW_NO_CSW_PHASE_FIX]) {
    if (s->csw_filename == nullptr) {
      tw_printf("E: %s requires CSW file output.\n", TW_OPT_NO_CSW_PHASE_FIX);
      return TW_E_CLI;
    }
    s->no_csw_phase_fix = 1;
  }
  if (seen[SW_NO_ODD_FIX]) {
    if (!m->odd_fix) {
      tw_printf("E: Cannot use %s with %s %s.\n", TW_OPT_NO_ODD_FIX, TW_OPT_SYNC, m->name);
      return TW_E_CLI;
    }
    s->no_default_odd_fix = 1;
  }
  if (seen[SW_FORCE_SHIFT]) {
    if (!m->force_shift) {
      tw_printf("E: Cannot use %s with %s %s.\n", TW_OPT_FORCE_SHIFT, TW_OPT_SYNC, m->name);
      return TW_E_CLI;
    }
    // The number was stored during parsing, but it is marked as set only now that the method is
    // known to accept it.
    s->force_shift_set = 1;
  }
  // Comes last, with the final method known. The two flags tell it whether the detector and the
  // scale were given or are still open to a default.
  tw_sync_method_fill_defaults(m, seen[SW_PHASE_DET], seen[SW_SCALE_HF], s);
  return TW_OK;
}

}  // namespace

// Expects `s` zeroed by the caller: only a few defaults are set here, and a non-null file name is
// taken as one already given. On an error the copies made so far stay in `s` for tw_cli_release to
// free.
int tw_cli(tw_cli_t* s, int argc, char** argv) {
  if (argc < 2) {
    // A process may be started with no argv[0] at all.
    tw_print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "tarnwick");
    return TW_E_CLI;
  }
  // Set before the loop so that the switches can replace them.
  s->low_factor = TW_DEFAULT_LOW_FACTOR;
  s->high_factor = TW_DEFAULT_HIGH_FACTOR;
  s->hush_factor = TW_DEFAULT_HUSH_FACTOR;
  s->hf_scale = 1.0f;

  bool seen[SW_COUNT] = {};
  unsigned state = ST_SWITCH;
  int channel_rc = TW_OK;               // a bad "-c" value does not stop the parse
  const tw_output_t* output = nullptr;  // the output whose switch came last

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Refused here for all states, so the value parsers need not deal with an empty string;
    // parse_hush, for one, would take it as 0.
    if (arg[0] == '\0') {
      tw_printf("E: Empty command line argument.\n");
      return TW_E_CLI;
    }
    // Only where a switch is expected does a missing "-" mean the input file. In a value state the
    // argument is taken as it is, so a forced shift of "-5" is not mistaken for a switch.
    if (state == ST_SWITCH && arg[0] != '-') state = ST_INPUT;

    int rc = TW_OK;
    unsigned next = ST_SWITCH;
    switch (state) {
      case ST_SWITCH: {
        int sw = find_switch(arg);
        // Output switches have no entry in `seen`; a file name already stored shows the repeat.
        // `output` keeps the row for the next argument, which fills it.
        if (sw < 0 && (output = tw_output_by_option(arg)) != nullptr) {
          if (s->*output->field != nullptr) {
            tw_printf("E: Command-line switch %s may not be specified twice.\n", arg);
            return TW_E_CLI;
          }
          next = ST_OUTPUT_NAME;
          break;
        }
        if (sw < 0) {
          tw_printf("E: Unrecognised option \"%s\".\n", arg);
          return TW_E_CLI;
        }
        if (seen[sw]) {
          tw_printf("E: Command-line switch %s may not be specified twice.\n", arg);
          return TW_E_CLI;
        }
        // "-s" counts as seen once its value has been accepted.
        if (sw != SW_SYNC) seen[sw] = true;
        switch (sw) {
          case SW_OVERWRITE:
            s->allow_overwrite = 1;
            s->inspect_allow_overwrite = 1;
            break;
          case SW_PREFILTER: s->prefilter = 1; break;
          case SW_NORMALISE: s->normalise = 1; break;
          case SW_QUIET: s->quiet = 1; break;
          case SW_VERBOSE: s->verbose = 1; break;
          // Returns an error code although help was asked for, so the caller does not go on with
          // half-filled settings.
          case SW_HELP: tw_print_usage(argv[0]); return TW_E_CLI;
          default: break;  // flags applied by the final checks, or a value follows
        }
        // For a flag this is ST_SWITCH again; for the others it is the state that reads their
        // value.
        next = kSwitches[sw].state;
        break;
      }
      case ST_INPUT:
        rc = store_copy(&s->input_filename, arg,
                        "E: Out of memory allocating input filename copy.\n");
        if (rc != TW_OK) return rc;
        // Nothing may follow the input file, so all switches must come before it.
        if (i != argc - 1) {
          tw_printf("E: Junk arguments found at end of command-line.\n");
          return TW_E_CLI;
        }
        break;
      case ST_OUTPUT_NAME:
        // `output` is not null here, as this state is entered only after a row was found.
        s->*output->field = tw_strdup(arg);
        if (s->*output->field == nullptr) {
          tw_printf("E: Out of memory allocating %s filename copy.\n", output->label);
          rc = TW_E_OOM;
        }
        break;
      case ST_INSPECT_DIR:
        rc = store_copy(&s->inspect_dir, arg, "E: Out of memory allocating inspect dirname copy.\n");
        break;
      case ST_SYNC:
        rc = parse_sync(s, arg);
        if (rc == TW_OK) seen[SW_SYNC] = true;
        break;
      case ST_CHANNEL:
        // Case matters: "l" and "r" are refused. "L" stores nothing, since left is what an unset
        // right_channel means.
        if (std::strcmp(arg, "R") == 0) {
          s->right_channel = 1;
        } else if (std::strcmp(arg, "L") != 0) {
          tw_printf("E: Illegal channel selection (\"%s\", expected \"L\" or \"R\").\n", arg);
          channel_rc = TW_E_CHANNEL_SEL;
        }
        break;
      case ST_PHASE: rc = parse_phase_scheme(s, arg); break;
      case ST_EC: rc = parse_ec(s, arg); break;
      case ST_PHASE_DET: rc = parse_phase_det(s, arg); break;
      case ST_FORCE_SHIFT: rc = parse_force_shift(s, arg); break;
      case ST_SCALE_HF: rc = parse_scale_hf(s, arg); break;
      case ST_HUSH: rc = parse_hush(s, arg); break;
      default: tw_printf("B: %s: weirdo state %u.\n", "tw_cli", state); return TW_E_BUG;
    }
    if (rc != TW_OK) return rc;
    state = next;
  }

  // Reported after the loop, so an error in a later argument takes precedence, but before
  // final_checks, so it comes ahead of a missing input file.
  if (channel_rc != TW_OK) return channel_rc;
  return final_checks(s, seen);
}

// Also fit for settings that tw_cli left half filled after an error. The reset at the end drops
// the freed pointers, so a second call does not free them again.
void tw_cli_release(tw_cli_t* s) {
  for (const tw_output_t& o : tw_outputs) tw_free(s->*o.field);
  tw_free(s->inspect_dir);
  tw_free(s->input_filename);
  *s = tw_cli_t{};
}
