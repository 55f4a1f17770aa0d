/*
 * Takes audio through analysis to the decoded outputs. Both entry points, one fed by the command
 * line's input and one by samples in memory, fill a tw_audio_t and hand it to a shared analysis
 * step, which releases it and leaves a list of spans. Filtering and normalising come first, then
 * spans with their atoms, then values, and the writers run last on the finished list. An error
 * ends the run at once, except for deferred codes, which let the analysis go on.
 */
#include "analysis/process_main.h"

#include <cstring>

#include "analysis/extract.h"
#include "audio/audio.h"
#include "audio/conditioning.h"
#include "bits/values.h"
#include "cli/settings.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "inspect/writers.h"
#include "output/csw.h"
#include "output/frexo.h"
#include "output/polarity.h"

namespace {

// Owns the span list for the whole run.
struct span_list {
  tw_span_t* spans = nullptr;
  int count = 0;
  // Frees the list on every return path, early errors included. A copied span_list would free the
  // same array twice, so it is passed by pointer or reference.
  ~span_list() { tw_spans_free(&spans, &count); }
};

void remove_empty_data_spans(span_list* l) {
  for (int i = 0; i < l->count; ++i) {
    tw_span_t* s = &l->spans[i];
    if (s->type != TW_SPAN_DATA || s->num_cycs != 0) continue;
    // An empty array (the PLL found no cycle) has no first entry to show.
    tw_printf("  W: [%lld]: Removing empty data span\n", static_cast<long long>(tw_span_time(s)));
    // The atoms go first, because the move overwrites the only pointer to them.
    tw_free(s->atoms);
    std::memmove(s, s + 1, sizeof(tw_span_t) * static_cast<size_t>(l->count - i - 1));
    --l->count;
    // The next span has slid into slot i, so the index steps back to look at it. With three spans
    // and an empty one at 1, old span 2 moves to slot 1 and is tested there.
    --i;
  }
}

// From one channel's samples to the checked span list: everything of a
// run between reading the input and writing the outputs. Takes over
// src (released before returning).
int analyse(tw_cli_t* cli, tw_audio_t& src, span_list* list_out, int64_t* csw_len_out,
            int* deferred_out) {
  tw_inspect_block_t* insp = &cli->inspect;
  span_list& list = *list_out;
  const bool progress = !cli->quiet;
  const int rate = src.pcm.rate;
  int e = 0;
  if (cli->prefilter) {
    e = tw_run_prefilter_vector(rate, &src.vec, insp, progress);
    float* filtered = nullptr;
    if (!e) e = tw_vec_buf_unswizzle(&src.vec, &filtered, progress, "  ", "");
    if (e) {
      tw_audio_free(&src);
      return e;
    }
    // The filter worked on the vector layout only, so its unswizzled result replaces the plain
    // samples; both layouts then hold the same filtered signal for the atom search.
    tw_free(src.samples);
    src.samples = filtered;
  }
  if (cli->normalise) tw_normalise_vector(&src.vec, progress);

  tw_printf(cli->right_channel ? "  Right channel:\n" : "  Left channel:\n");

  // A failed inspection write that does not stop the analysis or the
  // outputs must still keep the run from reporting success: the first
  // such code becomes the run's result.
  int& deferred = *deferred_out;
  e = process_buffer_get_atoms(src.samples, &src.vec, src.frames, rate, cli->sync_method, cli->ec_policy,
                               cli->no_default_odd_fix, cli->force_shift_set, cli->force_shift, cli->phase_scheme,
                               cli->hf_scale, insp, progress, cli->phase_det, cli->verbose, cli->low_factor,
                               cli->high_factor, cli->hush_factor, &list.spans, &list.count, &deferred);
  *csw_len_out = src.frames;
  // The samples are not needed past this point, whether or not the search succeeded. The frame
  // count was saved above because the CSW writer needs it later.
  tw_audio_free(&src);
  if (e) return e;

  remove_empty_data_spans(&list);

  e = tw_atoms_assign_values(list.spans, list.count, progress);
  if (e) return e;

  if (insp->inspect_enabled) {
    // These live outside the loop and are passed by address, so positions and level carry over
    // from one span to the next.
    int64_t times_pos = 0, values_pos = 0;
    int16_t level = -30000;
    for (int i = 0; i < list.count; ++i) {
      const tw_span_t* next = i + 1 < list.count ? &list.spans[i + 1] : nullptr;
      const int t = tw_inspect_append_bitsamples(&list.spans[i], next, &times_pos, i,
                                                 &insp->inspect_files[TW_INSPECT_CYCLE_TIMES]);
      // A failure here is only remembered, and only if no earlier code is held, while a failure of
      // the half-bit values below ends the run.
      if (t && !deferred) deferred = t;
      e = tw_inspect_append_halfbit_values(&list.spans[i], next, i, &insp->inspect_files[TW_INSPECT_CYCLE_VALUES],
                                           &level, &values_pos);
      if (e) return e;
    }
  }

  if (list.count == 0) {
    tw_printf("E: no spans\n");
    return TW_E_NO_SIGNAL;
  }

  tw_span_t* first = &list.spans[0];
  // Only the first atom moves, say from sample 37 to 0; the others keep their positions. Values
  // and inspection output are already done, so they saw the original position.
  if (first->num_cycs > 0 && first->atoms[0].smpnum > 0) {
    tw_printf("  W: nudging first atom: [%lld] -> [0]\n", static_cast<long long>(first->atoms[0].smpnum));
    first->atoms[0].smpnum = 0;
  }

  // With frequency sync no span may carry a phase index, so anything but -1 counts as an internal
  // error.
  if (cli->sync_method == TW_SYNC_FREQ) {
    for (int i = 0; i < list.count; ++i) {
      if (list.spans[i].phase_ix != -1) {
        tw_printf("B: %s: freq sync method, but span %u has a valid phase ix (%d, should be -1)\n",
                  "tw_process_main", static_cast<unsigned>(i), list.spans[i].phase_ix);
        return TW_E_BUG;
      }
    }
  }

  return TW_OK;
}

}  // namespace

int tw_process_main(tw_cli_t* cli, int argc, char** argv) {
  const bool progress = !cli->quiet;
  tw_inspect_block_t* insp = &cli->inspect;
  tw_audio_t src = {};
  span_list list;

  int e = tw_decode_audio(cli->input_data, cli->input_len, cli->input_filename, cli->right_channel ? 1 : 0,
                          &src, progress);
  if (e) return e;
  // The decoded samples replace the raw input, which is dropped before the analysis allocates
  // more; clearing the pointer and length leaves nothing stale in cli.
  tw_free(cli->input_data);
  cli->input_data = nullptr;
  cli->input_len = 0;

  if (tw_test_rate_legal(src.pcm.rate) != 0) {
    tw_printf("B: %s: src.pcm.rate is illegal (%d)\n", "tw_process_main", src.pcm.rate);
    tw_audio_free(&src);
    return TW_E_RATE;
  }
  const int rate = src.pcm.rate;
  cli->rate = rate;
  tw_printf("  Sample rate is %d.\n", rate);

  // The slots are filled only now because they need the rate, which is known once the audio is
  // decoded.
  if (insp->inspect_enabled) {
    for (int i = 0; i < TW_INSPECT_NUM_SLOTS; ++i) {
      tw_inspect_t* slot = &insp->inspect_files[i];
      slot->filename = tw_inspect_table[i].filename;
      slot->rate = rate;
      slot->dir = insp->inspect_dir;
      slot->allow_overwrite = insp->inspect_allow_overwrite;
    }
  }

  int deferred = 0;
  int64_t csw_len = 0;
  // src is released on return, whatever the result; from here on only the spans, rate and csw_len
  // are used.
  e = analyse(cli, src, &list, &csw_len, &deferred);
  if (e) return e;

  if (cli->frexo_filename) {
    e = tw_write_frexo(list.spans, list.count, rate, cli->allow_overwrite, cli->frexo_filename, false, argc, argv);
    if (e) return e;
  }
  if (cli->frexoz_filename) {
    e = tw_write_frexo(list.spans, list.count, rate, cli->allow_overwrite, cli->frexoz_filename, true, argc, argv);
    if (e) return e;
  }
  if (cli->csw_filename) {
    // This comes after both frexo writers, so they get the spans as the analysis left them.
    if (!cli->no_csw_phase_fix) {
      e = tw_spans_scan_polarities(list.spans, list.count, cli->verbose);
      if (!e) e = tw_correct_polarities(list.spans, list.count, rate, cli->verbose);
      if (e) return e;
    }
    e = tw_write_csw(cli->csw_filename, list.spans, list.count, rate, csw_len, cli->allow_overwrite);
    if (e) return e;
  }
  // A held inspection failure surfaces only after all requested outputs have been written.
  return deferred;
}

int tw_decode_samples(tw_cli_t* settings, const float* samples, int64_t frames, int rate,
                      tw_block<char>* frexo_out, size_t* frexo_len) {
  if (tw_test_rate_legal(rate) != 0) return TW_E_RATE;
  // The range is checked before frames is cast to size_t, where a negative count would become a
  // huge allocation.
  if (frames < 1) return TW_E_NO_FRAMES;
  if (frames > TW_FRAMES_MAX) return TW_E_TOO_MANY_FRAMES;
  tw_audio_t src = {};
  src.pcm.rate = rate;
  src.pcm.channels = 1;
  src.samples = tw_alloc_array<float>(static_cast<size_t>(frames));
  if (!src.samples) {
    tw_printf("E: Out of memory reading audio file.\n");
    return TW_E_OOM;
  }
  // The analysis frees its samples, so it gets a copy and the caller's buffer stays untouched.
  std::memcpy(src.samples, samples, sizeof(float) * static_cast<size_t>(frames));
  src.frames = frames;
  int e = tw_vec_buf_init(&src.vec, src.samples, frames, 1000, 1000, !settings->quiet, "  ");
  if (e) {
    tw_audio_free(&src);
    return e;
  }
  span_list list;
  int deferred = 0;
  int64_t csw_len = 0;
  e = analyse(settings, src, &list, &csw_len, &deferred);
  if (e) return e;
  return tw_frexo_text(list.spans, list.count, rate, 0, nullptr, frexo_out, frexo_len);
}
