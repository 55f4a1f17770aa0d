#include "rescue/passes.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "demod/demod.h"
#include "records/settings.h"
#include "rescue/candidates.h"
#include "rescue/image_take.h"
#include "rescue/recordings.h"
#include "rescue/stretches.h"
#include "run/process_main.h"
#include "sync/methods.h"

// The default passes (marked), in the order they are run, are those that
// add blocks on the worn-tape bench (bench/rescue_bench.py): the
// demodulator reads the most by far, the PLL and the default method add a
// few of their own; the others added none there, and their weaker votes
// only diluted the sums the repair works on.
const tr_pass_def tr_pass_table[] = {
    {"demod", "(demodulator for worn tapes)", true, tr_decode_demod, {0, 0, false}, 12},
    {"pll", "-s pll", true, tr_decode_run, {TW_SYNC_PLL, TW_PHASE_AUTO, false}, 42},
    {"freq", "(default method)", true, tr_decode_run, {TW_SYNC_FREQ, TW_PHASE_NONE, false}, 18},
    {"walk", "-s walk", false, tr_decode_run, {TW_SYNC_WALK, TW_PHASE_AUTO, false}, 24},
    {"freq-f", "-f", false, tr_decode_run, {TW_SYNC_FREQ, TW_PHASE_NONE, true}, 18},
    {"pll-block",
     "-s pll -p block",
     false,
     tr_decode_run,
     {TW_SYNC_PLL, TW_PHASE_BLOCK, false},
     42},
    {"walk-f", "-s walk -f", false, tr_decode_run, {TW_SYNC_WALK, TW_PHASE_AUTO, true}, 22},
    {"pll-f", "-s pll -f", false, tr_decode_run, {TW_SYNC_PLL, TW_PHASE_AUTO, true}, 42},
    // A tape image among the inputs enters as a run of this row; its
    // stream is read, not decoded (rescue/image_take.h).
    {"image", "(a tape image among the inputs, read)", false, tr_decode_image, {0, 0, false}, 0},
};
const int tr_pass_count = static_cast<int>(sizeof tr_pass_table / sizeof tr_pass_table[0]);

int tr_pass_find(const char* name) {
  for (int i = 0; i < tr_pass_count; ++i)
    if (!std::strcmp(tr_pass_table[i].name, name)) return i;
  return -1;
}

std::vector<int> tr_default_passes() {
  std::vector<int> v;
  for (int i = 0; i < tr_pass_count; ++i)
    if (tr_pass_table[i].by_default) v.push_back(i);
  return v;
}

namespace {

// The options a command line with the pass's switches would give.
tw_cli_t options_of(const tr_pass_variant& v) {
  tw_cli_t s{};
  s.quiet = 1;
  s.sync_method = v.sync_method;
  s.prefilter = v.prefilter;
  s.phase_scheme = v.phase_scheme;
  s.low_factor = TW_DEFAULT_LOW_FACTOR;
  s.high_factor = TW_DEFAULT_HIGH_FACTOR;
  s.hush_factor = TW_DEFAULT_HUSH_FACTOR;
  tw_sync_method_fill_defaults(tw_sync_method_by_id(v.sync_method), false, false, &s);
  return s;
}

}  // namespace

void tr_decode_run(const tr_recording& rec, const tr_pass_variant& v, tr_pass_run* out) {
  const tw_cli_t options = options_of(v);
  std::vector<float> x;
  out->code = tr_read(rec, rec.rate, out->first, out->count, &x);
  if (out->code != TW_OK) return;
  out->count = static_cast<int64_t>(x.size());
  out->code = x.empty() ? TW_E_NO_FRAMES
                        : tw_decode_stream(&options, x.data(), out->count, rec.rate, &out->stream);
}

void tr_decode_demod(const tr_recording& rec, const tr_pass_variant&, tr_pass_run* out) {
  const int rate = rec.demod_rate();
  const double scale = static_cast<double>(rate) / rec.rate;
  out->first = static_cast<int64_t>(static_cast<double>(out->first) * scale);
  out->count = static_cast<int64_t>(std::ceil(static_cast<double>(out->count) * scale));
  std::vector<float> x;
  out->code = tr_read(rec, rate, out->first, out->count, &x);
  if (out->code != TW_OK) return;
  out->count = static_cast<int64_t>(x.size());
  tw_demod_result_t d;
  out->code = x.empty() ? TW_E_NO_FRAMES : tw_demod_run(x.data(), out->count, 1, rate, &d);
  if (out->code != TW_OK) return;
  out->stream = std::move(d.stream);
  tr_stretches_of_bits(d.bits, out);
}

namespace {

// The demodulator read every block of its own stretch: it framed blocks
// there, every one whole with both CRCs passing, the numbers of each file
// follow on one from the next, and no stray bits or bytes lie between them
// (where a block is lost, something of it is heard).
// The shortest block is 21 bytes (a header and no data), 0.175 s: a stray
// stretch shorter than this is taken for noise (in a gap between files
// noise frames many single bytes).
constexpr double TR_STRAY_MAX_SECONDS = 0.1;

bool reads_all(const tr_pass_run& run) {
  if (run.code != TW_OK || run.candidates.empty()) return false;
  for (size_t i = 0; i < run.candidates.size(); ++i) {
    const tr_candidate& c = run.candidates[i];
    if (c.offset != 0 || !c.header.good() || c.bytes.size() != c.header.total()) return false;
    if (i > 0) {
      const tw_tape_header_t& h = run.candidates[i - 1].header;
      if (h.name == c.header.name && c.header.number != h.number + 1) return false;
      if (h.name != c.header.name && (c.header.number != 0 || !h.last())) return false;
    }
  }
  const double rate = run.stream.rate > 0 ? run.stream.rate : 1.0;
  // The stretches of bytes and stray bits it owns, as candidates are
  // owned: by where they start. One too short to be a candidate is noise
  // (in a gap between files) when it is shorter than the shortest block;
  // the others must hold no stray bits.
  size_t bytes = 0, framed = 0;
  const auto& ev = run.stream.events;
  for (size_t i = 0; i < ev.size();) {
    if (ev[i].kind != TW_TAPE_BYTE && ev[i].kind != TW_TAPE_JUNK) {
      ++i;
      continue;
    }
    size_t j = i, n = 0;
    bool junk = false;
    for (; j < ev.size() && (ev[j].kind == TW_TAPE_BYTE || ev[j].kind == TW_TAPE_JUNK); ++j) {
      n += ev[j].kind == TW_TAPE_BYTE;
      junk |= ev[j].kind == TW_TAPE_JUNK;
    }
    const double t = (ev[i].start + static_cast<double>(run.first)) / rate;
    const double len = (ev[j - 1].end - ev[i].start) / rate;
    i = j;
    if (run.own_end > run.own_start && (t < run.own_start || t >= run.own_end)) continue;
    if (n < TR_CANDIDATE_MIN_BYTES) {
      if (len >= TR_STRAY_MAX_SECONDS) return false;
      continue;
    }
    if (junk) return false;
    bytes += n;
  }
  for (const tr_candidate& c : run.candidates) framed += c.bytes.size();
  // A stray byte from the end of a leader before a sync byte is allowed.
  return bytes <= framed + 2 * run.candidates.size();
}

void run_one(const tr_recording& rec, int pass, bool keep, tr_pass_run* out) {
  const tr_pass_def& p = tr_pass_table[pass];
  auto t0 = std::chrono::steady_clock::now();
  // The run's own console lines are of no use beside the others'; the
  // thread's own sink (a batch job's) comes back afterwards.
  std::string log;
  tw_console_sink_scope quiet(&log);
  // The runs side by side are the parallel work; each keeps to its thread.
  tw_thread_cap_scope alone(1);
  try {
    p.decoder(rec, p.variant, out);
    tr_candidates_of(*out, &out->candidates);
    out->read_all = p.decoder == tr_decode_demod && reads_all(*out);
  } catch (const std::bad_alloc&) {
    out->code = TW_E_OOM;
    out->stream = tw_tape_stream_t{};
    out->candidates.clear();
  }
  if (!keep) std::vector<tw_tape_event_t>().swap(out->stream.events);
  // The run's working set goes back to the system, not to the next run
  // on this thread alone.
  malloc_trim(0);
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The budget is the process's: the recordings of a batch, run side by
// side, share it.
std::mutex budget_lock;
std::condition_variable budget_free;
int64_t in_flight = 0;  // bytes

int piece_count(double seconds) {
  return seconds < 2 * TR_PIECE_SECONDS ? 1 : static_cast<int>(seconds / TR_PIECE_SECONDS);
}

void draw_bar(const tr_recording& rec, int done, int total) {
  const int width = 30;
  int fill = total ? done * width / total : width;
  tw_printf("\r  [%.*s%.*s] %d/%d runs  %s", fill, "##############################", width - fill,
            "------------------------------", done, total, rec.label.c_str());
  if (done == total) tw_printf("\n");
  tw_flush();
}

}  // namespace

void tr_run_passes(const std::vector<tr_recording>& recs, const std::vector<int>& passes, int jobs,
                   bool progress, tr_keep keep, bool thrifty, std::vector<tr_pass_run>* runs) {
  runs->clear();
  std::vector<int> per_rec(recs.size(), 0);
  // The run of the first pass over the same piece (-1 for those runs).
  std::vector<int64_t> lead;
  // Only the demodulator leading decides what the others need not read;
  // it comes first, so its run is taken up before those that wait for it.
  thrifty = thrifty && !passes.empty() && tr_pass_table[passes[0]].decoder == tr_decode_demod;
  std::vector<uint8_t> lead_done;
  for (size_t r = 0; r < recs.size(); ++r) {
    const double rate = recs[r].rate;
    const int64_t total = recs[r].pass_frames;
    const double seconds = static_cast<double>(total) / rate;
    const int pieces = piece_count(seconds);
    for (size_t pass_at = 0; pass_at < passes.size(); ++pass_at) {
      const int pass = passes[pass_at];
      for (int k = 0; k < pieces; ++k) {
        tr_pass_run run;
        run.recording = static_cast<int>(r);
        run.pass = pass;
        run.own_start = k == 0 ? -1.0 : k * TR_PIECE_SECONDS;
        run.own_end = k == pieces - 1 ? seconds + 1.0 : (k + 1) * TR_PIECE_SECONDS;
        auto at = [&](double t) {
          return std::clamp<int64_t>(static_cast<int64_t>(t * rate), 0, total);
        };
        run.first = at(run.own_start - TR_PIECE_BEFORE);
        run.count = at(run.own_end + TR_PIECE_AFTER) - run.first;
        runs->push_back(std::move(run));
        ++per_rec[r];
        lead.push_back(pass_at == 0 ? -1
                                    : static_cast<int64_t>(runs->size() - 1) -
                                          static_cast<int64_t>(pass_at) * pieces);
      }
    }
  }
  const size_t n = runs->size();
  if (n == 0) return;
  // The bars follow the runs in order, so what they show never depends on
  // the number of threads.
  size_t shown = 0;
  int done = 0;
  if (progress) draw_bar(recs[0], 0, per_rec[0]);
  auto finished = [&](int64_t) {
    if (++done < per_rec[shown]) {
      if (progress) draw_bar(recs[shown], done, per_rec[shown]);
      return;
    }
    if (progress) draw_bar(recs[shown], done, per_rec[shown]);
    done = 0;
    // The next recording's bar, under this one.
    while (++shown < recs.size() && per_rec[shown] == 0) {}
    if (progress && shown < recs.size()) draw_bar(recs[shown], 0, per_rec[shown]);
  };
  lead_done.assign(n, 0);
  std::mutex lead_lock;
  std::condition_variable lead_ended;
  tw_parallel_for(
      static_cast<int64_t>(n),
      [&](int64_t j) {
        tr_pass_run& r = (*runs)[static_cast<size_t>(j)];
        const int64_t l = lead[static_cast<size_t>(j)];
        if (thrifty && l >= 0) {
          std::unique_lock<std::mutex> lk(lead_lock);
          lead_ended.wait(lk, [&] { return lead_done[static_cast<size_t>(l)] != 0; });
          if ((*runs)[static_cast<size_t>(l)].read_all) {
            r.skipped = true;
            return;
          }
        }
        const tr_recording& rec = recs[static_cast<size_t>(r.recording)];
        const bool kept = keep == tr_keep::all ||
                          (keep == tr_keep::map && r.recording == 0 && r.pass == passes[0]);
        // Its share of the budget: the samples it reads, at the rate it
        // reads them.
        const tr_pass_def& def = tr_pass_table[r.pass];
        const int rate = def.decoder == tr_decode_demod ? rec.demod_rate() : rec.rate;
        const auto cost = static_cast<int64_t>(static_cast<double>(r.count) * rate / rec.rate) *
                          def.bytes_per_sample;
        {
          std::unique_lock<std::mutex> lk(budget_lock);
          budget_free.wait(lk,
                           [&] { return in_flight == 0 || in_flight + cost <= TR_MEMORY_BUDGET; });
          in_flight += cost;
        }
        run_one(rec, r.pass, kept, &r);
        {
          std::lock_guard<std::mutex> lk(budget_lock);
          in_flight -= cost;
        }
        budget_free.notify_all();
        if (l < 0) {
          {
            std::lock_guard<std::mutex> lk(lead_lock);
            lead_done[static_cast<size_t>(j)] = 1;
          }
          lead_ended.notify_all();
        }
      },
      finished, jobs);
}
