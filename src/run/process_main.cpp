/*
 * Drives a decoding run from input to result on a single tw_run_t. Two entry points take a file,
 * as a name or as loaded bytes, and go through run_loaded, which adds hints, output files and
 * inspection files; the other two copy samples from memory and return a stream or text. Both
 * routes share stage_analysis. A nonzero code stops the remaining stages, and the run's destructor
 * releases whatever is still held on every return.
 */
#include "run/process_main.h"

#include <cstring>
#include <type_traits>

#include "audio/audio.h"
#include "audio/conditioning.h"
#include "bits/values.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "inspect/writers.h"
#include "output/frexo.h"
#include "output/outputs.h"
#include "records/settings.h"
#include "run/context.h"
#include "run/extract.h"
#include "run/read_channel.h"
#include "run/tape_stream.h"
#include "sync/methods.h"
#include "sync/phases.h"

// A run only reads its options: tarnwick's and the rescue's alike hand in
// a const record, and each stage reads it through run->settings.
static_assert(std::is_invocable_r_v<int, decltype(tw_process_main), const tw_cli_t*, int, char**>);
static_assert(std::is_invocable_r_v<int, decltype(tw_decode_stream), const tw_cli_t*,
                                    const float*, int64_t, int, tw_tape_stream_t*>);
static_assert(std::is_same_v<decltype(tw_run_t::settings), const tw_cli_t*>);

namespace {

// The stages of a run around the analysis, in run order.

int stage_read_channel(tw_run_t* run) {
  const tw_cli_t* cli = run->settings;
  int e = tw_decode_audio(run->input, run->input_len, cli->input_filename,
                          cli->right_channel ? 1 : 0, &run->src, run->progress);
  // Recorded before the error return, because print_hints also runs after a failed read and uses
  // this flag.
  run->rate_refused = e == TW_E_RATE;
  if (e) return e;
  // This check reads the raw file bytes as well as the decoded length, so it has to stay between
  // decoding and release_input.
  tw_check_recording(run->input, run->input_len, cli->right_channel ? 1 : 0, run->src.frames,
                     run->src.pcm.rate, &run->recording);
  run->decoded = true;
  run->release_input();

  if (tw_test_rate_legal(run->src.pcm.rate) != 0) {
    tw_printf("B: %s: src.pcm.rate is illegal (%d)\n", "tw_process_main", run->src.pcm.rate);
    return TW_E_RATE;
  }
  run->rate = run->src.pcm.rate;
  tw_printf("  Sample rate is %d.\n", run->rate);
  return TW_OK;
}

void prepare_inspection(tw_run_t* run) {
  const tw_cli_t* cli = run->settings;
  // Without a directory inspect_enabled stays 0, and the stages that test it skip their inspection
  // writes. The slots take run->rate, so this must follow the read stage.
  if (cli->inspect_dir == nullptr) return;
  tw_inspect_block_t* insp = &run->insp;
  insp->inspect_enabled = 1;
  for (int i = 0; i < TW_INSPECT_NUM_SLOTS; ++i) {
    tw_inspect_t* slot = &insp->inspect_files[i];
    slot->filename = tw_inspect_table[i].filename;
    slot->rate = run->rate;
    slot->dir = cli->inspect_dir;
    slot->allow_overwrite = cli->inspect_allow_overwrite;
  }
}

int stage_condition(tw_run_t* run) {
  const tw_cli_t* cli = run->settings;
  tw_audio_t* src = &run->src;
  if (cli->prefilter) {
    int e = tw_run_prefilter_vector(run->rate, &src->vec, &run->insp, run->progress);
    float* filtered = nullptr;
    // The filter worked on the eight-lane copy only. Unpacking it and replacing the plain samples
    // keeps the two copies equal for the stages that read one or the other.
    if (!e) e = tw_vec_buf_unswizzle(&src->vec, &filtered, run->progress, "  ", "");
    if (e) return e;
    tw_free(src->samples);
    src->samples = filtered;
  }
  // Only the eight-lane copy is normalised, so from here on the plain samples differ from it. That
  // is why get_atoms keeps the plain samples whenever this setting is on.
  if (cli->normalise) tw_normalise_vector(&src->vec, run->progress);
  tw_printf(cli->right_channel ? "  Right channel:\n" : "  Left channel:\n");
  return TW_OK;
}

void remove_empty_data_spans(tw_run_t* run) {
  for (int i = 0; i < run->count; ++i) {
    tw_span_t* s = &run->spans[i];
    if (s->type != TW_SPAN_DATA || s->num_cycs != 0) continue;
    // An empty array (the PLL found no cycle) has no first entry to show.
    tw_printf("  W: [%lld]: Removing empty data span\n", static_cast<long long>(tw_span_time(s)));
    tw_free(s->atoms);
    std::memmove(s, s + 1, sizeof(tw_span_t) * static_cast<size_t>(run->count - i - 1));
    --run->count;
    // With empty data spans at 4 and 5, removing the first moves the second into slot 4; stepping
    // back makes the loop look at slot 4 again.
    --i;
  }
}

int stage_cycle_inspection(tw_run_t* run) {
  tw_inspect_block_t* insp = &run->insp;
  if (!insp->inspect_enabled) return TW_OK;
  // The positions and the level carry on from one span to the next, so they are set once, outside
  // the loop.
  int64_t times_pos = 0, values_pos = 0;
  int16_t level = -30000;
  for (int i = 0; i < run->count; ++i) {
    const tw_span_t* next = i + 1 < run->count ? &run->spans[i + 1] : nullptr;
    const int t = tw_inspect_append_bitsamples(&run->spans[i], next, &times_pos, i,
                                               &insp->inspect_files[TW_INSPECT_CYCLE_TIMES]);
    // Only the first failure is kept, including one left by stage_odd_runs. It lets the loop go
    // on, whereas a failed half-bit write below ends the run.
    if (t && !run->deferred) run->deferred = t;
    const int e = tw_inspect_append_halfbit_values(&run->spans[i], next, i,
                                                   &insp->inspect_files[TW_INSPECT_CYCLE_VALUES],
                                                   &level, &values_pos);
    if (e) return e;
  }
  return TW_OK;
}

int stage_check_spans(tw_run_t* run) {
  if (run->count == 0) {
    tw_printf("E: no spans\n");
    return TW_E_NO_SIGNAL;
  }
  tw_span_t* first = &run->spans[0];
  // A first atom later than sample 0 is moved to 0, so the atoms begin where the recording does. A
  // first span without atoms is left alone.
  if (first->num_cycs > 0 && first->atoms[0].smpnum > 0) {
    tw_printf("  W: nudging first atom: [%lld] -> [0]\n",
              static_cast<long long>(first->atoms[0].smpnum));
    first->atoms[0].smpnum = 0;
  }
  const tw_sync_method_t* m = tw_sync_method_by_id(run->settings->sync_method);
  if (m != nullptr && !m->phases)
    return tw_spans_check_unphased(run->spans, run->count, "tw_process_main");
  return TW_OK;
}

int stage_outputs(tw_run_t* run, int64_t csw_len, int argc, char** argv) {
  const tw_cli_t* cli = run->settings;
  const tw_output_job_t job = {run->spans,
                               run->count,
                               run->rate,
                               csw_len,
                               cli->allow_overwrite != 0,
                               cli->verbose != 0,
                               !cli->no_csw_phase_fix,
                               argc,
                               argv};
  // Each table row names the option field that holds its file name; a null name means that output
  // was not asked for. The first writer to fail stops the ones after it.
  for (const tw_output_t& o : tw_outputs) {
    const char* name = cli->*o.field;
    if (name == nullptr) continue;
    const int e = o.write(&job, name);
    if (e) return e;
  }
  return TW_OK;
}

void count_data_spans(tw_run_t* run) {
  // Replaces the initial -1, so that 0 means the analysis got this far and found no data.
  run->data_spans = 0;
  for (int i = 0; i < run->count; ++i) run->data_spans += run->spans[i].type == TW_SPAN_DATA;
}

// The hints, each one line, after everything else the run printed.
void print_hints(const tw_run_t* run, const tw_cli_t* cli) {
  if (run->rate_refused) tw_print_rate_hint(cli->input_filename);
  if (run->decoded) tw_print_recording_hints(&run->recording);
  // At -1 neither warning is printed: a run that failed early says nothing about whether there was
  // data.
  if (run->data_spans == 0) {
    tw_printf("W: No data span anywhere in the recording: no tape data was found.\n");
  } else if (run->data_spans > 0 && tw_recording_sounds_like_noise(&run->recording)) {
    tw_printf(
        "W: The recording sounds like noise, not like a tape: what was decoded is unlikely to be "
        "data.\n");
  }
}

// The stages from one channel in run->src to the checked span list, in
// run order: tarnwick's run and the decoding entry share them. *frames
// gets the channel's length before its samples go.
int stage_analysis(tw_run_t* run, int64_t* frames) {
  int e;
  if ((e = stage_condition(run))) return e;
  e = process_buffer_get_atoms(run);
  *frames = run->src.frames;
  // The audio is released before the code is tested, so a failed analysis drops it as well; the
  // steps below work on spans alone.
  tw_audio_free(&run->src);
  if (e) return e;

  // Empty data spans go first, so they are neither counted as data nor passed on to the value
  // assignment.
  remove_empty_data_spans(run);
  count_data_spans(run);
  if ((e = tw_atoms_assign_values(run->spans, run->count, run->progress))) return e;
  if ((e = stage_cycle_inspection(run))) return e;
  return stage_check_spans(run);
}

int run_stages(tw_run_t* run, int argc, char** argv) {
  int e;
  if ((e = stage_read_channel(run))) return e;
  prepare_inspection(run);
  int64_t csw_len = 0;
  if ((e = stage_analysis(run, &csw_len))) return e;
  if ((e = stage_outputs(run, csw_len, argc, argv))) return e;
  // A failed inspection write that did not stop the analysis or the outputs
  // still keeps the run from reporting success.
  return run->deferred;
}

// A channel already in memory in place of the read stage, with no
// inspection files.
int stage_take_samples(tw_run_t* run, const float* samples, int64_t frames, int rate) {
  // The arguments are checked before anything is allocated: an illegal rate is reported first,
  // then a length below 1, then one above TW_FRAMES_MAX.
  if (tw_test_rate_legal(rate) != 0) return TW_E_RATE;
  if (frames < 1) return TW_E_NO_FRAMES;
  if (frames > TW_FRAMES_MAX) return TW_E_TOO_MANY_FRAMES;
  run->rate = rate;
  run->src.pcm.rate = rate;
  run->src.pcm.channels = 1;
  run->src.samples = tw_audio_alloc_samples(frames);
  if (!run->src.samples) {
    tw_printf("E: Out of memory reading audio file.\n");
    return TW_E_OOM;
  }
  // The run works on its own copy, which it may reuse or free, so the caller's samples are never
  // changed and remain the caller's.
  std::memcpy(run->src.samples, samples, sizeof(float) * static_cast<size_t>(frames));
  run->src.frames = frames;
  return tw_vec_buf_init(&run->src.vec, run->src.samples, frames, 1000, 1000, run->progress, "  ");
}

void begin_run(tw_run_t* run, const tw_cli_t* options) {
  run->settings = options;
  run->progress = !options->quiet;
}

// tarnwick's run once the file is in run->input: the stages, the hints,
// then the inspection files closed, since one written whole but not put
// in place is a failure too.
int run_loaded(tw_run_t* run, int argc, char** argv) {
  const int e = run_stages(run, argc, argv);
  print_hints(run, run->settings);
  const int closed = tw_inspect_close_all(&run->insp);
  // The run's own error wins; the closing code counts only when all stages succeeded. Closing here
  // rather than in the destructor is what lets its failure reach the caller.
  return e ? e : closed;
}

// The spans of one decoding run on samples in memory; its inspection
// block stays disabled.
int decode_in_memory(const tw_cli_t* options, const float* samples, int64_t frames, int rate,
                     tw_run_t* run) {
  begin_run(run, options);
  int e = stage_take_samples(run, samples, frames, rate);
  int64_t len = 0;
  // The length is needed only by the output stage, so it is dropped here.
  if (!e) e = stage_analysis(run, &len);
  return e;
}

}  // namespace

int tw_process_main(const tw_cli_t* options, int argc, char** argv) {
  tw_run_t run;
  begin_run(&run, options);
  const int e = tw_read_file(options->input_filename, &run.input, &run.input_len);
  // A file that cannot be read returns at once, before any hint is printed.
  if (e) return e;
  return run_loaded(&run, argc, argv);
}

int tw_process_loaded(const tw_cli_t* options, uint8_t* input, int64_t input_len, int argc,
                      char** argv) {
  tw_run_t run;
  begin_run(&run, options);
  // The run takes over this buffer and frees it once the channel is decoded, or in the destructor
  // after a failure. It must therefore come from the allocator that tw_free serves, and the caller
  // must not free it.
  run.input = input;
  run.input_len = input_len;
  return run_loaded(&run, argc, argv);
}

int tw_decode_stream(const tw_cli_t* options, const float* samples, int64_t frames, int rate,
                     tw_tape_stream_t* out) {
  tw_run_t run;
  const int e = decode_in_memory(options, samples, frames, rate, &run);
  if (e) return e;
  // The spans die with run at the return, so the stream has to be built from them here.
  return tw_spans_to_stream(run.spans, run.count, run.rate, out);
}

int tw_decode_samples(const tw_cli_t* options, const float* samples, int64_t frames, int rate,
                      tw_block<char>* frexo_out, size_t* frexo_len) {
  tw_run_t run;
  const int e = decode_in_memory(options, samples, frames, rate, &run);
  if (e) return e;
  return tw_frexo_text(run.spans, run.count, run.rate, 0, nullptr, frexo_out, frexo_len);
}
