/*
 * Adapts one shared job record to the argument lists of the FREXO and CSW writers and ties each
 * adapter to a switch. FREXO and FREXOZ differ only in the compress flag. The CSW adapter may edit
 * the shared spans and its row comes last, so writing in table order gives FREXO the uncorrected
 * spans.
 */
#include "output/outputs.h"

#include <cstring>

#include "output/csw.h"
#include "output/frexo.h"
#include "output/polarity.h"

namespace {

int write_frexo(const tw_output_job_t* j, const char* filename) {
  return tw_write_frexo(j->spans, j->count, j->rate, j->allow_overwrite, filename, false, j->argc,
                        j->argv);
}

int write_frexoz(const tw_output_job_t* j, const char* filename) {
  return tw_write_frexo(j->spans, j->count, j->rate, j->allow_overwrite, filename, true, j->argc,
                        j->argv);
}

int write_csw(const tw_output_job_t* j, const char* filename) {
  if (j->polarity_fix) {
    // The scan sets the marks the correction works from, so it goes first; an error from either
    // returns before any CSW is written.
    int e = tw_spans_scan_polarities(j->spans, j->count, j->verbose);
    if (!e) e = tw_correct_polarities(j->spans, j->count, j->rate, j->verbose);
    if (e) return e;
  }
  return tw_write_csw(filename, j->spans, j->count, j->rate, j->frames, j->allow_overwrite);
}

}  // namespace

const tw_output_t tw_outputs[TW_OUTPUT_COUNT] = {
    {.option = "-t",
     .label = "FREXO",
     .help = "FREXO",
     .is_default = true,
     .check_pos = 1,
     .field = &tw_cli_t::frexo_filename,
     .write = write_frexo},
    {.option = "-z",
     .label = "FREXOZ",
     .help = "FREXOZ (gzipped FREXO)",
     .is_default = false,
     .check_pos = 2,
     .field = &tw_cli_t::frexoz_filename,
     .write = write_frexoz},
    {.option = "-o",
     .label = "CSW",
     .help = "CSW",
     .is_default = false,
     .check_pos = 0,
     .field = &tw_cli_t::csw_filename,
     .write = write_csw},
};

const tw_output_t* tw_output_by_option(const char* arg) {
  // The match is exact, and arg must not be null.
  for (const tw_output_t& o : tw_outputs)
    if (std::strcmp(o.option, arg) == 0) return &o;
  return nullptr;
}
