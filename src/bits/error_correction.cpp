// Atom-flip error correction: two neighbouring odd runs mean one atom at
// their common boundary was misjudged; flipping one of the two boundary
// atoms makes both runs even. The policy picks which one.
#include "bits/error_correction.h"

#include "common/codes.h"
#include "common/console.h"
#include "records/settings.h"

namespace {

// Runs longer than this many '0' atoms are real data, not a misjudged edge.
constexpr int32_t kMaxZeroRun = 22;

bool atom_is_one(const tw_atom_t& a) { return a.power1 > a.power0; }

// Rewrites the powers so that they carry the other value.
void flip_atom(tw_atom_t* x) {
  if (atom_is_one(*x)) {
    x->power1 = 0.6f * x->power0;
    x->value = '0';
    x->confidence = x->power0 - x->power1;
  } else {
    x->power0 = 0.6f * x->power1;
    x->value = '1';
    x->confidence = x->power1 - x->power0;
  }
}

struct run_t {
  int32_t first;
  int32_t len;
  bool one;
};

}  // namespace

int do_error_correction_for_span(tw_span_t* span, uint8_t ec_policy, uint32_t* early,
                                 uint32_t* late, uint32_t* zero_to_one, uint32_t* one_to_zero,
                                 uint32_t* skipped, bool verbose) {
  // Flips of the last atom of the earlier run (A) and of the first atom of
  // the later run (B), by former value.
  uint32_t a_from0 = 0, a_from1 = 0, b_from0 = 0, b_from1 = 0, skips = 0;
  tw_atom_t* at = span->atoms;
  const int32_t n = (at != nullptr) ? span->num_cycs : 0;

  run_t open{0, 0, false};  // the run the scan is in
  run_t cur{0, 0, false};   // the run that ended last
  run_t prev{0, 0, false};  // the one before it
  bool last_one = false;
  int rc = TW_OK;

  for (int32_t k = 0; k < n; k++) {
    const bool one = atom_is_one(at[k]);
    if (k > 0 && one == last_one) {
      last_one = one;
      continue;
    }
    last_one = one;
    prev = cur;
    cur = open;
    cur.len = k - open.first;
    open = run_t{k, 0, one};

    if (k >= 3 && prev.first + prev.len - 1 != cur.first - 1) {
      tw_printf("B: %s: wat (runs[0] final %d != runs[1] initial minus one %d)\n",
                "do_error_correction_for_span", prev.first + prev.len - 1, cur.first - 1);
      rc = TW_E_BUG;
      break;
    }

    const bool pair =
        cur.first > 0 && prev.len % 2 != 0 && cur.len % 2 != 0 &&
        ((!prev.one && prev.len <= kMaxZeroRun) || (!cur.one && cur.len <= kMaxZeroRun));
    if (!pair) continue;

    tw_atom_t* a = &at[cur.first - 1];
    tw_atom_t* b = &at[cur.first];
    const bool a_one = atom_is_one(*a);
    const bool b_one = atom_is_one(*b);
    if (a_one == b_one) {  // an earlier flip already mended this boundary
      skips++;
      continue;
    }

    tw_atom_t* victim = nullptr;
    switch (ec_policy) {
      case TW_EC_SINGLETON:
        if (prev.len == 1) {
          victim = b;
        } else if (cur.len == 1) {
          victim = a;
        }
        break;
      case TW_EC_CONFIDENCE: victim = (a->confidence > b->confidence) ? b : a; break;
      case TW_EC_ZERO: victim = a_one ? a : b; break;
      case TW_EC_ONE: victim = a_one ? b : a; break;
      case TW_EC_EARLY: victim = b; break;
      case TW_EC_LATE: victim = a; break;
      default:
        tw_printf("B: %s: bad strategy %u\n", "do_error_correction_for_span", (unsigned)ec_policy);
        rc = TW_E_BUG;
        break;
    }
    if (rc != TW_OK) break;
    if (victim == nullptr) continue;

    const bool was_one = atom_is_one(*victim);
    flip_atom(victim);
    if (victim == a) {
      (was_one ? a_from1 : a_from0)++;
    } else {
      (was_one ? b_from1 : b_from0)++;
    }
    if (verbose) tw_printf("    [%lld]: flipped bit\n", (long long)victim->smpnum);
  }

  *early = a_from0 + a_from1;
  *late = b_from0 + b_from1;
  *zero_to_one = a_from0 + b_from0;
  *one_to_zero = a_from1 + b_from1;
  *skipped = skips;
  return rc;
}
