// The one record a decoding run's stages share: what the run reads (the
// settings, the loaded file, the samples of one channel), the inspection
// files it writes, the working data the stages hand on to each other, and
// the resulting span list. Everything it holds is released (and every
// inspection file closed) when it goes out of scope, on every path.
#pragma once
#include <cstdint>

#include "analysis/goertzel.h"
#include "audio/audio.h"
#include "audio/recording_checks.h"
#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "inspect/inspect.h"
#include "records/settings.h"
#include "records/spans.h"
#include "sync/methods.h"
#include "sync/walk_features.h"

struct tw_run_t {
  // What the run reads.
  const tw_cli_t* settings = nullptr;
  const tw_sync_method_t* method = nullptr;  // the row of the settings' sync method
  bool progress = false;
  uint8_t* input = nullptr;  // the loaded file, until its channel is read
  int64_t input_len = 0;
  tw_audio_t src = {};  // the chosen channel, until the spans have their atoms
  int rate = 0;

  // The inspection files, opened as the stages first write them.
  tw_inspect_block_t insp = {};

  // Which optional stages these settings need.
  bool measure_pll = false;   // measure span phases with the PLL
  bool measure_walk = false;  // ... or with the walk features
  bool need_features = false;
  uint8_t want_carriers[4] = {0, 0, 0, 0};  // per phase
  bool need_carriers = false;
  bool keep_samples = true;  // a stage after the powers reads the plain samples

  // Working data the stages hand on.
  tw_goertzel_t g = {};
  float max_power0 = 0, max_power1 = 0, max_power = 0, max_confidence = 0;
  tw_walk_feature_t* features = nullptr;
  int64_t num_features = 0;
  int8_t* carriers[4] = {};

  // The result.
  tw_span_t* spans = nullptr;
  int count = 0;
  // The first code of an inspection write that failed without ending the
  // analysis; the run must not report success with it.
  int deferred = 0;

  // What the run learnt for the hints printed before its outcome.
  bool rate_refused = false;
  bool decoded = false;
  tw_recording_notes_t recording = {};
  int data_spans = -1;  // -1: the analysis did not get that far

  tw_run_t() = default;
  tw_run_t(const tw_run_t&) = delete;
  tw_run_t& operator=(const tw_run_t&) = delete;

  void release_input() {
    tw_free(input);
    input = nullptr;
    input_len = 0;
  }
  void release_samples() {
    tw_free(src.samples);
    src.samples = nullptr;
  }
  void release_features() {
    tw_free(features);
    features = nullptr;
    num_features = 0;
  }
  void release_working_data() {
    tw_free(g.power0);
    tw_free(g.power1);
    g.power0 = g.power1 = nullptr;
    release_features();
    for (int8_t*& c : carriers) {
      tw_free(c);
      c = nullptr;
    }
  }
  ~tw_run_t() {
    tw_inspect_close_all(&insp);
    release_input();
    release_working_data();
    tw_audio_free(&src);
    tw_spans_free(&spans, &count);
  }
};
