/*
 * Gives every span a phase index, from a forced scheme or from measurement. determine_span_phases
 * runs the stages in a fixed order: check that no span has a phase yet, force or measure, release
 * carriers that are no longer needed, vote, fill the gaps, print the map, and for the automatic
 * scheme overwrite all spans with the winner. The PLL measurement runs four loops side by side
 * over each stretch of spans and compares their lock sums. Throughout, -1 marks a span without a
 * phase.
 */
#include "sync/phases.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "records/settings.h"
#include "sync/methods.h"
#include "sync/pll_four.h"
#include "sync/walk_phases.h"

namespace {

const char kPhaseLetters[4] = {'a', 'b', 'c', 'd'};

// Only data spans this long vote for the majority phase.
constexpr int64_t kMinVotingLen = 1000;

}  // namespace

int tw_get_data_span_phases_by_pll(int64_t nsamples, tw_span_t* spans, int count, int rate,
                                   bool progress, int8_t* carriers[4]) {
  static const char fn[] = "tw_get_data_span_phases_by_pll";
  if (rate != 22050 && rate != 44100 && rate != 48000) {
    tw_printf("W: tw_test_rate_legal: bad sample rate (%d)\n", rate);
    tw_eprintf("B: %s: bad sample rate ix %u\n", "tw_fir_init", 0u);
    return TW_E_BUG;
  }
  tw_printf("    Measuring span phases (PLL method): ");
  tw_flush();
  if (progress) tw_printf("   ");

  // With no spans the carriers are not read, so null ones pass.
  for (unsigned p = 0; p < 4 && count > 0; ++p) {
    if (carriers[p] == nullptr) {
      tw_printf("\nB: %s: carrier->signal is NULL for phase_ix %u\n", fn, p);
      return TW_E_BUG;
    }
  }
  // One set of loops runs from a leader through the spans after it, so
  // each such run is independent of the others: they go to the threads
  // side by side, and the progress is shown span by span in order.
  auto starts_run = [&](int i) { return i == 0 || spans[i].type == TW_SPAN_LEADER; };
  tw_parallel_for(
      count,
      [&](int64_t first) {
        // Every span index is a task, but only the start of a run does work, and it covers the
        // whole run, so just one thread writes a given span. For leader, data, data, leader, data,
        // task 0 takes spans 0 to 2, task 3 takes spans 3 and 4, and the rest return at once.
        if (!starts_run(static_cast<int>(first))) return;
        // The speed of the data after the latest run start that had data
        // after it; the first span's before any.
        float speed = spans[0].speed;
        // The search begins at this run and goes back. If span 0 is a leader, span 1 is data at
        // speed 1.02, span 2 a leader and span 3 silent, the run at 2 finds no data after itself
        // and takes 1.02 from span 1.
        for (int j = static_cast<int>(first); j >= 0; --j) {
          if (starts_run(j) && j + 1 < count && spans[j + 1].type == TW_SPAN_DATA) {
            speed = spans[j + 1].speed;
            break;
          }
        }
        tw_pll_t pll[4];
        double sums[4];
        for (tw_pll_t& p : pll) tw_pll_init_for_speed(&p, rate, speed);
        // The loops are set up once per run and keep their state from span to span, so the lock
        // gained on the leader carries into the data. The test i == first lets in the span that
        // starts the run.
        for (int i = static_cast<int>(first); i < count && (i == first || !starts_run(i)); ++i) {
          tw_span_t* s = &spans[i];
          tw_pll_run_four(pll, carriers, s->start, s->len, nsamples, sums);
          // Other spans are run only to keep the loops going; their sums are dropped.
          if (s->type == TW_SPAN_DATA) s->phase_ix = tw_phase_strict_argmax(sums);
        }
      },
      [&](int64_t i) {
        tw_print_progress(progress, i, count, 1.0f, 0);
        if (progress) tw_flush();
      });

  if (progress) tw_printf("\b\b\b");
  tw_flush();
  tw_printf("done.\n");
  return TW_OK;
}

int tw_spans_check_unphased(const tw_span_t* spans, int count, const char* caller) {
  for (int i = 0; i < count; ++i) {
    if (spans[i].phase_ix != -1) {
      tw_printf("B: %s: freq sync method, but span %u has a valid phase ix (%d, should be -1)\n",
                caller, static_cast<unsigned>(i), spans[i].phase_ix);
      return TW_E_BUG;
    }
  }
  return TW_OK;
}

int determine_span_phases(int64_t nsamples, int8_t* carriers[4], const tw_walk_feature_t* features,
                          int64_t num_features, int count, int rate, bool use_pll_method,
                          bool use_walk_method, uint8_t phase_scheme, uint8_t sync_method,
                          uint8_t phase_det, bool progress, tw_span_t* spans) {
  static const char fn[] = "determine_span_phases";
  // A leftover phase would pass for a measured one in the vote and in the gap filling.
  for (int i = 0; i < count; ++i) {
    if (spans[i].phase_ix != -1) {
      tw_printf("B: %s: span %u starts out with valid phase ix (%u, should be -1)\n", fn,
                (unsigned)i, (unsigned)(uint8_t)spans[i].phase_ix);
      return TW_E_BUG;
    }
  }

  if (phase_scheme >= TW_PHASE_FIXED_0 && phase_scheme <= TW_PHASE_FIXED_270 && count > 0) {
    // The subtraction relies on the four fixed schemes having consecutive values.
    const int8_t forced = (int8_t)(phase_scheme - TW_PHASE_FIXED_0);
    for (int i = 0; i < count; ++i) spans[i].phase_ix = forced;
  }

  if (use_pll_method) {
    int r = tw_get_data_span_phases_by_pll(nsamples, spans, count, rate, progress, carriers);
    // This return comes before the release below, so the carriers are still allocated after an
    // error.
    if (r != 0) return r;
  } else if (use_walk_method) {
    tw_get_data_span_phases_by_walk(spans, count, features, num_features, (float)rate, progress);
  }

  // Only a method that syncs on the carriers reads them after this.
  const tw_sync_method_t* m = tw_sync_method_by_id(sync_method);
  if (m == nullptr || !m->carriers) {
    for (int p = 0; p < 4; ++p) {
      tw_free(carriers[p]);
      // Cleared so that the caller's array keeps no pointer to freed memory.
      carriers[p] = nullptr;
    }
  }

  // The vote comes before the gaps are filled, so borrowed phases do not count. Votes of 2, 5, 5,
  // 1 give phase 1, as a tie keeps the lower index; no votes at all give 0.
  int8_t verdict = 0;
  if (phase_scheme == TW_PHASE_AUTO) {
    int votes[4] = {0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
      const tw_span_t* s = &spans[i];
      if (s->type == TW_SPAN_DATA && s->len >= kMinVotingLen && s->phase_ix >= 0 &&
          s->phase_ix <= 3)
        ++votes[s->phase_ix];
    }
    verdict = tw_phase_strict_argmax(votes);
  }

  // Spans without a phase take the next one after them; the tail takes the
  // last one; with none anywhere, 0.
  int8_t carry = 0;
  // This pass only finds the last known phase, to seed the tail. The next one then fills
  // backwards: -1, 2, -1, 3, -1 becomes 2, 2, 3, 3, 3.
  for (int i = count - 1; i >= 0; --i) {
    if (spans[i].phase_ix != -1) {
      carry = spans[i].phase_ix;
      break;
    }
  }
  for (int i = count - 1; i >= 0; --i) {
    if (spans[i].phase_ix == -1)
      spans[i].phase_ix = carry;
    else
      carry = spans[i].phase_ix;
  }

  int result = 0;
  if (phase_scheme == TW_PHASE_AUTO || phase_scheme == TW_PHASE_BLOCK) {
    tw_printf("    Phases (%s):\n      ", phase_det == TW_PHASEDET_PLL ? "PLL " : "walk");
    for (int j = 0; j < count; ++j) {
      if (j > 0 && j % 70 == 0) tw_printf("\n      ");
      const tw_span_t* s = &spans[j];
      if (s->type == TW_SPAN_SILENT) {
        tw_printf(" ");
      } else if (s->type == TW_SPAN_LEADER) {
        tw_printf("_");
      } else {
        // As an unsigned byte a negative index becomes large, so one comparison catches both ends
        // of the range.
        const uint8_t ph = (uint8_t)s->phase_ix;
        if (ph > 3) {
          tw_printf("B: %s: illegal phase_ix on span %d (%u)\n", fn, j, (unsigned)ph);
          // Only the map is cut short; the majority step below still runs before the error is
          // returned.
          result = TW_E_BUG;
          break;
        }
        tw_printf("%c", kPhaseLetters[ph]);
      }
    }
    tw_printf("\n");
  }

  if (phase_scheme == TW_PHASE_AUTO) {
    // Done after the map is printed, so that the map shows the phases span by span. Leaders and
    // silent spans are overwritten too.
    for (int i = 0; i < count; ++i) spans[i].phase_ix = verdict;
    tw_printf("    Using majority span phase verdict: %u (%c)\n", (unsigned)(verdict * 90),
              kPhaseLetters[verdict]);
  }
  return result;
}
