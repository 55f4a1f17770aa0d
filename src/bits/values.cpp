// Final atom values from the two tone powers, and the clean-up of the
// rogue 1200 Hz cycles that open a squawk.
#include "bits/values.h"

#include "common/codes.h"
#include "common/console.h"
#include "common/progress.h"

namespace {

// A squawk begins with stray 1200 Hz cycles left by the silence before it;
// they are dropped unless nothing else remains.
int squawk_strip_rogue_leading_1200_cycs(tw_span_t* sp, bool progress) {
  if (sp->atoms == nullptr || sp->num_cycs <= 0) {
    tw_printf("\nB: %s: no cycles?!\n", "squawk_strip_rogue_leading_1200_cycs");
    return TW_E_BUG;
  }
  int32_t lead = 0;
  while (lead < sp->num_cycs && sp->atoms[lead].value == '0') lead++;
  if (lead == sp->num_cycs) {
    tw_printf("\nW: [%lld] squawk_strip_rogue_leading_1200_cycs: all cycles were '0'?!\n",
              (long long)sp->atoms[0].smpnum);
    if (progress) tw_printf("   ");
    return TW_OK;
  }
  if (lead > 0) {
    for (int32_t k = lead; k < sp->num_cycs; k++) sp->atoms[k - lead] = sp->atoms[k];
    sp->num_cycs -= lead;
  }
  return TW_OK;
}

}  // namespace

int tw_atoms_assign_values(tw_span_t* spans, int count, bool progress) {
  if (spans == nullptr) {
    tw_printf("\nB: %s: spans is NULL\n", "tw_atoms_assign_values");
    return TW_E_BUG;
  }
  tw_printf("  Measuring Goertzel power at half-bit intervals: ");
  tw_flush();
  if (progress) tw_printf("   ");

  for (int i = 0; i < count; i++) {
    tw_span_t* sp = &spans[i];
    if (sp->type != TW_SPAN_SILENT) {
      for (int32_t k = 0; sp->atoms != nullptr && k < sp->num_cycs; k++) {
        tw_atom_t& a = sp->atoms[k];
        a.value = (a.power1 > a.power0) ? '1' : '0';
      }
      if (tw_span_is_squawk(spans, i)) {
        const int rc = squawk_strip_rogue_leading_1200_cycs(sp, progress);
        if (rc != TW_OK) return rc;
      }
    }
    tw_print_progress(progress, i, count, 1.0f, 0);
  }

  if (progress) {
    tw_printf("\b\b\b");
    tw_flush();
  }
  tw_printf("done.\n");
  return TW_OK;
}
