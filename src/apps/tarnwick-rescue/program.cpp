#include "apps/tarnwick-rescue/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "apps/tarnwick-rescue/command_line.h"
#include "apps/tarnwick-rescue/rescue_report.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"
#include "files/file_io.h"
#include "files/output_set.h"
#include "rescue/candidates.h"
#include "rescue/image_take.h"
#include "rescue/match.h"
#include "rescue/output_files.h"
#include "rescue/passes.h"
#include "rescue/recordings.h"
#include "rescue/stretches.h"
#include "rescue/tapemap_link.h"
#include "tapemap/html.h"

namespace {

// One output set: the recordings merged into one tape.
struct job {
  std::vector<std::string> inputs;
  std::string base;
  std::string text, errors;  // what it printed, when run beside other jobs
  int status = TR_EXIT_UNUSABLE;
  int good = 0, repaired = 0, bad = 0, missing = 0;  // its blocks, for a batch's tally
  bool out_of_memory = false;  // what made it fail, when that was the memory
};

const char PROGRAM[] = "tarnwick-rescue";

void error(const std::string& msg) { tw_app_error(PROGRAM, msg); }

// Every check that can fail before the work starts. A clash names the
// option that chose the name.
bool check_outputs(const tr_options& o, const job& j, const tr_outputs& outs) {
  const std::string* all[] = {&outs.uef, &outs.csw, &outs.frexo, &outs.json, &outs.html};
  auto option = [&](size_t k) { return all[k] == &outs.html ? "--html" : "-o"; };
  std::vector<const char*> names, inputs;
  for (const std::string* p : all) names.push_back(p->c_str());
  for (const std::string& in : j.inputs) inputs.push_back(in.c_str());
  // The files layer takes only UTF-8 names; a recording's odd name
  // passes that on to the outputs named after it.
  for (size_t k = 0; k < names.size(); ++k)
    if (*names[k] && !tw_utf8_valid(names[k])) {
      error(std::string(names[k]) + ": not a valid UTF-8 file name; choose another " + option(k));
      return false;
    }
  const tw_output_check_t c = tw_check_output_set(names, inputs, o.force);
  const std::string p = c.problem == tw_output_problem::none ? "" : names[c.out];
  switch (c.problem) {
    case tw_output_problem::none: return true;
    case tw_output_problem::two_outputs:
      if (all[c.out] == &outs.html || all[c.other] == &outs.html)
        error(p + ": -o and --html name the same file; choose another --html");
      else
        error(p + ": names two outputs of -o; choose another -o");
      break;
    case tw_output_problem::is_input:
      error(p + ": is the recording " + j.inputs[c.other] + "; choose another " + option(c.out));
      break;
    case tw_output_problem::is_dir: error(p + ": is a directory"); break;
    case tw_output_problem::exists: error(p + ": exists (use --force to replace it)"); break;
    case tw_output_problem::cannot_write: error(p + ": " + std::strerror(c.err)); break;
  }
  return false;
}

tr_outputs outputs_of(const tr_options& o, const std::string& base, bool html) {
  tr_outputs outs;
  outs.uef = base + ".uef";
  if (!o.no_csw) outs.csw = base + ".csw";
  if (o.frexo) outs.frexo = base + ".frexo";
  outs.json = base + ".json";
  if (html && !o.html.empty()) outs.html = o.html;
  return outs;
}

// The recordings `recs` of r moved into a result of their own, each index
// renumbered in the order given.
tr_result take_apart(tr_result* r, const std::vector<int>& recs) {
  tr_result part;
  std::vector<int> to(r->recordings.size(), -1), stay(r->recordings.size(), -1);
  for (int rec : recs) {
    to[static_cast<size_t>(rec)] = static_cast<int>(part.recordings.size());
    part.recordings.push_back(r->recordings[static_cast<size_t>(rec)]);
  }
  std::vector<tr_recording> kept;
  for (size_t i = 0; i < r->recordings.size(); ++i)
    if (to[i] < 0) {
      stay[i] = static_cast<int>(kept.size());
      kept.push_back(r->recordings[i]);
    }
  r->recordings = std::move(kept);
  std::vector<tr_pass_run> runs;
  for (tr_pass_run& run : r->runs) {
    const size_t at = static_cast<size_t>(run.recording);
    run.recording = to[at] >= 0 ? to[at] : stay[at];
    (to[at] >= 0 ? part.runs : runs).push_back(std::move(run));
  }
  r->runs = std::move(runs);
  std::vector<tr_candidate> cands;
  for (tr_candidate& c : r->candidates) {
    const size_t at = static_cast<size_t>(c.recording);
    c.recording = to[at] >= 0 ? to[at] : stay[at];
    (to[at] >= 0 ? part.candidates : cands).push_back(std::move(c));
  }
  r->candidates = std::move(cands);
  return part;
}

// The outputs of one merged tape, and its summary or report.
int write_set(const tr_options& o, const std::vector<std::string>& inputs, const std::string& base,
              tr_result& r, const tr_outputs& given, tw_tapemap_t* map,
              std::chrono::steady_clock::time_point t0, bool* out_of_memory) {
  tr_outputs outs = given;
  tr_count_passes(&r);
  tr_gather_stretches(&r);

  if (r.blocks.empty() && r.unplaced.empty() && r.stretches.empty()) {
    std::string names;
    for (const std::string& in : inputs) names += (names.empty() ? "" : ", ") + in;
    error(names + ": no cassette blocks found; this does not sound like a tape recording");
    return TR_EXIT_UNUSABLE;
  }

  // The outputs.
  std::string err;
  tr_tape_out tape = tr_assemble(r, o.keep_bad);
  bool any_byte = std::any_of(tape.events.begin(), tape.events.end(),
                              [](const tw_tape_event_t& e) { return e.kind == TW_TAPE_BYTE; });
  if (!any_byte) {
    error(base + ": no block came back whole; no UEF or CSW written");
    outs.uef.clear();
    outs.csw.clear();
    outs.frexo.clear();
  }
  // Every output built first, then all replaced together: a run that
  // fails leaves the whole earlier set.
  std::vector<uint8_t> uef, csw, frexo, html, json;
  if (!outs.uef.empty() && !tr_build_uef(tape, &uef, &err)) {
    error(outs.uef + ": " + err);
    *out_of_memory = err == "out of memory";
    return TR_EXIT_UNUSABLE;
  }
  // A CSW asked for and not made fails the run like the UEF: a run that
  // leaves an output out must never end as a whole tape.
  if (!outs.csw.empty() && !tr_build_csw(tape, &csw, &err)) {
    error(outs.csw + ": " + err);
    *out_of_memory = err == "out of memory";
    return TR_EXIT_UNUSABLE;
  }
  if (!outs.frexo.empty()) {
    const std::string text = tr_frexo_text(tape);
    frexo.assign(text.begin(), text.end());
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!outs.html.empty()) {
    tr_map_blocks(r, map);
    std::string page;
    if (tw_tapemap_html(*map, &page) != TW_OK) {
      error(outs.html + ": out of memory");
      *out_of_memory = true;
      return TR_EXIT_UNUSABLE;
    }
    html.assign(page.begin(), page.end());
  }
  std::string report = tr_report_json(r, outs);
  json.assign(report.begin(), report.end());
  std::vector<tw_output_file_t> set;
  for (auto [path, bytes] : {std::pair{&outs.uef, &uef},
                             {&outs.csw, &csw},
                             {&outs.frexo, &frexo},
                             {&outs.html, &html},
                             {&outs.json, &json}}) {
    if (path->empty()) continue;
    tw_output_file_t f;
    f.path = *path;
    f.data = bytes->data();
    f.len = bytes->size();
    set.push_back(f);
  }
  size_t bad = 0;
  const int rc = tw_write_output_set(set, o.force, &bad);
  if (rc != TW_OK) {
    const int why = errno;
    error(set[bad].path + ": " +
          (rc == TW_E_OOM  ? "out of memory"
           : why == EEXIST ? "exists (use --force to replace it)"
                           : std::strerror(why ? why : EIO)));
    *out_of_memory = rc == TW_E_OOM;
    return TR_EXIT_UNUSABLE;
  }

  if (o.json) {
    tw_printf("%s", report.c_str());
  } else if (!o.quiet) {
    tr_print_summary(r, outs);
  }
  return r.status();
}

// The images' recordings and runs put among the recordings, every input
// in the order given; the passes' runs follow their recordings.
void join_images(tr_result* r, const std::vector<std::pair<bool, size_t>>& order,
                 std::vector<tr_recording>* image_recs, std::vector<tr_pass_run>* image_runs) {
  std::vector<tr_recording> recs;
  std::vector<int> moved(r->recordings.size(), -1);  // a recording's new index
  for (size_t k = 0; k < order.size(); ++k) {
    const auto [image, at] = order[k];
    if (image) {
      (*image_runs)[at].recording = static_cast<int>(recs.size());
      (*image_runs)[at].pass = tr_pass_find("image");
      recs.push_back(std::move((*image_recs)[at]));
      continue;
    }
    // A stereo file gave one recording per channel.
    size_t end = r->recordings.size();
    for (size_t n = k + 1; n < order.size(); ++n)
      if (!order[n].first) {
        end = order[n].second;
        break;
      }
    for (size_t i = at; i < end; ++i) {
      moved[i] = static_cast<int>(recs.size());
      recs.push_back(std::move(r->recordings[i]));
    }
  }
  for (tr_pass_run& run : r->runs) run.recording = moved[static_cast<size_t>(run.recording)];
  r->recordings = std::move(recs);
  for (tr_pass_run& run : *image_runs) r->runs.push_back(std::move(run));
}

int run_job(const tr_options& o, job* j, int jobs, bool progress) {
  auto t0 = std::chrono::steady_clock::now();
  tr_outputs outs = outputs_of(o, j->base, true);
  if (!check_outputs(o, *j, outs)) return TR_EXIT_UNUSABLE;
  tr_result r;
  // Tape images are read now and join after the passes, which only the
  // recordings go through; then every input takes its place in the order
  // given (the first input's order is the tape's).
  std::vector<tr_recording> image_recs;
  std::vector<tr_pass_run> image_runs;
  std::vector<std::pair<bool, size_t>> order;  // per input: an image?, its first index there
  for (const std::string& in : j->inputs) {
    std::string err, note;
    if (tr_is_image(in)) {
      order.emplace_back(true, image_recs.size());
      image_recs.emplace_back();
      image_runs.emplace_back();
      if (!tr_load_image(in, &image_recs.back(), &image_runs.back(), &note, &err)) {
        error(in + ": " + err);
        return TR_EXIT_UNUSABLE;
      }
      if (!note.empty()) error(in + ": " + note + "; what comes before it is used");
      continue;
    }
    order.emplace_back(false, r.recordings.size());
    if (!tr_load_recording(in, &r.recordings, &err)) {
      error(in + ": " + err);
      return TR_EXIT_UNUSABLE;
    }
  }
  tw_tapemap_t map;
  if (!outs.html.empty()) tr_map_levels(r, &map);
  tr_run_passes(r.recordings, o.passes, jobs, progress,
                outs.html.empty() ? tr_keep::none : tr_keep::map, o.passes == tr_default_passes(),
                &r.runs);
  // A pass that ran out of memory would leave a result other than the
  // whole run's, or none: say why instead of writing it.
  for (const tr_pass_run& run : r.runs)
    if (run.code == TW_E_OOM) {
      error(r.recordings[static_cast<size_t>(run.recording)].label + ": out of memory");
      j->out_of_memory = true;
      return TR_EXIT_UNUSABLE;
    }
  if (!image_recs.empty()) join_images(&r, order, &image_recs, &image_runs);
  if (!outs.html.empty()) {
    map.recordings.clear();
    for (const tr_recording& rec : r.recordings) map.recordings.push_back(rec.label);
    tr_map_tracks(r, &map);
  }
  for (tr_recording& rec : r.recordings) rec.source.reset();
  for (tr_pass_run& run : r.runs) {
    // A decoded run made its candidates as it ended; an image's run comes
    // as its stream. Either may have moved to another recording's number.
    if (run.candidates.empty() && !run.stream.events.empty())
      tr_candidates_of(run, &run.candidates);
    for (tr_candidate& c : run.candidates) {
      c.recording = run.recording;
      r.candidates.push_back(std::move(c));
    }
    std::vector<tr_candidate>().swap(run.candidates);
    std::vector<tw_tape_event_t>().swap(run.stream.events);
  }
  tr_match(&r, !o.no_repair);

  // A recording that shares no block with the others is of another tape:
  // its own output set, named after it, unless --merge insists.
  std::vector<tr_result> apart;
  std::vector<job> apart_jobs;
  std::vector<std::string> headings;
  const std::vector<int> foreign = r.foreign;
  std::string others;
  for (size_t i = 0; i < r.recordings.size(); ++i)
    if (std::find(foreign.begin(), foreign.end(), static_cast<int>(i)) == foreign.end())
      others += (others.empty() ? "" : ", ") + r.recordings[i].label;
  for (int rec : foreign)
    tw_eprintf("W: %s shares no block with %s: a different tape?\n",
               r.recordings[static_cast<size_t>(rec)].label.c_str(), others.c_str());
  if (!foreign.empty() && !o.merge) {
    for (size_t k = foreign.size(); k-- > 0;) {
      const tr_recording& rec = r.recordings[static_cast<size_t>(foreign[k])];
      apart_jobs.insert(apart_jobs.begin(), job{});
      job& a = apart_jobs.front();
      a.inputs = {rec.path};
      // As --each names it: in -o's folder when -o names one, else (or
      // where two recordings of one name meet there) beside it. One
      // channel of a stereo file: named after its side.
      auto base_in = [&](const std::string& folder) {
        std::string b = tr_output_base(folder, rec.path);
        return rec.channel.empty() ? b : b + "-" + rec.channel;
      };
      a.base = base_in(tr_names_folder(o.base) ? o.base : "");
      bool taken = a.base == j->base;
      for (size_t q = 1; q < apart_jobs.size(); ++q) taken = taken || apart_jobs[q].base == a.base;
      if (taken) a.base = base_in("");
      headings.insert(headings.begin(), rec.label);
      apart.insert(apart.begin(), take_apart(&r, {foreign[k]}));
    }
    tr_match(&r, !o.no_repair);
    for (tr_result& part : apart) tr_match(&part, !o.no_repair);
  }
  const bool heads = !apart.empty() && !o.quiet && !o.json;
  if (heads) tw_printf("== %s\n", j->inputs[0].c_str());
  int status = write_set(o, j->inputs, j->base, r, outs, &map, t0, &j->out_of_memory);
  j->good = r.good;
  j->repaired = r.repaired;
  j->bad = r.bad;
  j->missing = r.missing;
  for (size_t k = 0; k < apart.size(); ++k) {
    tr_outputs po = outputs_of(o, apart_jobs[k].base, false);
    if (apart_jobs[k].base == j->base || !check_outputs(o, apart_jobs[k], po)) {
      if (apart_jobs[k].base == j->base)
        error(apart_jobs[k].inputs[0] + " and " + j->inputs[0] + " would write the same outputs " +
              j->base + ".*");
      status = TR_EXIT_UNUSABLE;
      continue;
    }
    if (heads) tw_printf("== %s\n", headings[k].c_str());
    status = std::max(status, write_set(o, apart_jobs[k].inputs, apart_jobs[k].base, apart[k], po,
                                        nullptr, t0, &j->out_of_memory));
  }
  return status;
}

// A batch ends with one line per recording and a total. A recording that
// failed for want of memory is not called unusable: it may be fine.
void print_tally(const std::vector<job>& jobs) {
  static const char* const words[] = {"complete", "incomplete", "unusable"};
  int count[3] = {0, 0, 0}, short_of_memory = 0;
  tw_printf("\nBatch:\n");
  for (const job& j : jobs) {
    const int s = std::clamp(j.status, 0, 2);
    if (s == TR_EXIT_UNUSABLE && j.out_of_memory) {
      ++short_of_memory;
      tw_printf("  %-10s  %s: out of memory\n", "failed", j.inputs[0].c_str());
      continue;
    }
    ++count[s];
    if (s == TR_EXIT_UNUSABLE) {
      tw_printf("  %-10s  %s\n", words[s], j.inputs[0].c_str());
      continue;
    }
    const int blocks = j.good + j.repaired + j.bad + j.missing;
    tw_printf("  %-10s  %s: %d block%s (%d good, %d repaired, %d bad, %d missing)\n", words[s],
              j.inputs[0].c_str(), blocks, blocks == 1 ? "" : "s", j.good, j.repaired, j.bad,
              j.missing);
  }
  tw_printf("Total: %zu recording%s: %d complete, %d incomplete, %d unusable", jobs.size(),
            jobs.size() == 1 ? "" : "s", count[0], count[1], count[2]);
  if (short_of_memory > 0) tw_printf(", %d out of memory", short_of_memory);
  tw_printf(".\n");
}

int run(int argc, char** argv) {
  tr_options o;
  std::string err;
  const char* prog = argc > 0 && argv[0] ? argv[0] : PROGRAM;
  switch (tr_parse_cli(argc, argv, &o, &err)) {
    case tr_cli_action::help: tr_print_help(prog); return 0;
    case tr_cli_action::version: tw_app_print_version(PROGRAM); return 0;
    case tr_cli_action::refused: error(err); return TR_EXIT_UNUSABLE;
    case tr_cli_action::run: break;
  }

  std::vector<job> jobs;
  if (o.each) {
    for (const std::string& in : o.inputs) {
      jobs.emplace_back();
      jobs.back().inputs = {in};
      jobs.back().base = tr_output_base(o.base, in);
    }
  } else {
    jobs.emplace_back();
    jobs.back().inputs = o.inputs;
    jobs.back().base = tr_output_base(o.base, o.inputs[0]);
  }
  // One recording given twice would count its every copy twice in the
  // vote between takes.
  if (!o.each)
    for (size_t a = 0; a < o.inputs.size(); ++a)
      for (size_t b = a + 1; b < o.inputs.size(); ++b)
        if (tw_same_file(o.inputs[a].c_str(), o.inputs[b].c_str())) {
          error(o.inputs[a] + " and " + o.inputs[b] + " are one recording; give each take once");
          return TR_EXIT_UNUSABLE;
        }
  for (size_t a = 0; a < jobs.size(); ++a)
    for (size_t b = a + 1; b < jobs.size(); ++b)
      if (jobs[a].base == jobs[b].base) {
        error(jobs[a].inputs[0] + " and " + jobs[b].inputs[0] + " would write the same outputs " +
              jobs[a].base + ".*");
        return TR_EXIT_UNUSABLE;
      }

  // One rule for the thread count in every program: --jobs, else
  // TW_THREADS, else the processors this process may run on.
  const int cores = o.jobs > 0 ? o.jobs : tw_thread_count();
  const bool progress = !o.quiet && !o.json && isatty(STDOUT_FILENO);
  if (jobs.size() == 1) {
    jobs[0].status = run_job(o, &jobs[0], cores, progress);
    return jobs[0].status;
  }
  const bool headed = !o.quiet && !o.json;
  int status = TR_EXIT_COMPLETE;
  // A recording that takes all the memory leaves the others their run.
  auto run_one = [&](job* j, int threads, bool bar) {
    try {
      j->status = run_job(o, j, threads, bar);
    } catch (const std::bad_alloc&) {
      error(j->inputs[0] + ": out of memory");
      j->status = TR_EXIT_UNUSABLE;
      j->out_of_memory = true;
    }
  };
  if (progress) {
    // In a terminal one recording after the other, each with its bar (the
    // passes of one already use every core).
    for (job& j : jobs) {
      tw_printf("== %s\n", j.inputs[0].c_str());
      tw_flush();
      run_one(&j, cores, true);
      tw_flush();
      status = std::max(status, j.status);
    }
    print_tally(jobs);
    return status;
  }
  // Otherwise the sets side by side, each printing when all are done, in
  // the order given.
  int per = std::max(1, cores / static_cast<int>(jobs.size()));
  size_t width = std::min<size_t>(jobs.size(), static_cast<size_t>(std::max(1, cores)));
  std::vector<std::thread> pool;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t k; (k = next++) < jobs.size();) {
      tw_console_thread_sink(&jobs[k].text, &jobs[k].errors);
      run_one(&jobs[k], per, false);
      tw_console_thread_sink(nullptr);
    }
  };
  // A thread that cannot start (short of memory) leaves its share to the others.
  try {
    for (size_t t = 0; t < width; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {}
  if (pool.empty()) worker();
  for (std::thread& t : pool) t.join();
  // A recording that ran out of memory beside the others runs again on its
  // own, on one thread (the least memory a run can take): a busy machine is
  // no reason to give up on a recording. What it printed the first time goes.
  for (job& j : jobs) {
    if (!j.out_of_memory) continue;
    j.text.clear();
    j.errors.clear();
    j.out_of_memory = false;
    tw_console_thread_sink(&j.text, &j.errors);
    run_one(&j, 1, false);
    tw_console_thread_sink(nullptr);
  }
  for (const job& j : jobs) {
    if (headed) tw_printf("== %s\n", j.inputs[0].c_str());
    tw_printf("%s", j.text.c_str());
    tw_flush();
    if (!j.errors.empty()) tw_eprintf("%s", j.errors.c_str());
    status = std::max(status, j.status);
  }
  if (headed) print_tally(jobs);
  return status;
}

}  // namespace

int tr_main(int argc, char** argv) { return tw_app_main(PROGRAM, run, argc, argv); }
