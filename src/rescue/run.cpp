/*
 * Takes the program from its command line to its exit status. run() turns the options into jobs,
 * one per output set; run_job checks the output names, loads the recordings, runs the passes and
 * matches the blocks; write_set makes the files and the summary. Recordings found to be of another
 * tape are split off into sets of their own inside run_job. Exit statuses rise with severity from
 * 0 to 2, so several are combined with std::max. Several jobs run on worker threads that share one
 * atomic index, their text held back until all are done.
 */
#include "rescue/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/codes.h"
#include "common/console.h"
#include "common/version.h"
#include "files/safe_write.h"
#include "rescue/blocks.h"
#include "rescue/cli.h"
#include "rescue/input.h"
#include "rescue/match.h"
#include "rescue/outputs.h"
#include "rescue/passes.h"
#include "rescue/report.h"
#include "rescue/tapemap_link.h"
#include "tapemap/html.h"

namespace {

// One output set: the recordings merged into one tape.
struct job {
  std::vector<std::string> inputs;
  std::string base;
  std::string text, errors;  // what it printed, when run beside other jobs
  // Starts at the worst value, so only a job that ran to its end can report better.
  int status = TR_EXIT_UNUSABLE;
};

// --jobs, else TW_THREADS as for the other programs, else 0 (one per core).
int default_jobs(int given) {
  if (given > 0) return given;
  const char* env = std::getenv("TW_THREADS");
  if (!env) return 0;
  char* end = nullptr;
  const long n = std::strtol(env, &end, 10);
  // The whole text must be a number from 1 to 256: "8" gives 8, while "8x", "0" and "300" give 0.
  // `end != env` turns down text without a number.
  return end != env && *end == '\0' && n > 0 && n <= 256 ? static_cast<int>(n) : 0;
}

void error(const std::string& msg) { tw_eprintf("tarnwick-rescue: %s\n", msg.c_str()); }

// Drops the last extension only. A dot in a directory name or right after the slash does not
// count: a/tape.wav gives a/tape, while a.b/tape and a/.tape stay whole.
std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return path.substr(0, dot);
  return path;
}

// Device and inode see through links and different spellings of one path. A path that stat cannot
// reach, such as an output not yet written, equals nothing here, so callers compare the names as
// well.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Every check that can fail before the work starts.
bool check_outputs(const tr_options& o, const job& j, const tr_outputs& outs) {
  const std::string* all[] = {&outs.uef, &outs.csw, &outs.frexo, &outs.json, &outs.html};
  for (const std::string* p : all) {
    // An empty path is an output not asked for.
    if (p->empty()) continue;
    // One file for two outputs would lose the first written.
    for (const std::string* q : all)
      if (q != p && !q->empty() && (*q == *p || same_file(*q, *p))) {
        error(*p + ": names two outputs; choose another -o or --html");
        return false;
      }
    for (const std::string& in : j.inputs) {
      // Refused even with --force, since the output would replace the recording it is made from.
      if (*p == in || same_file(*p, in)) {
        error(*p + ": is the recording " + in + "; choose another -o");
        return false;
      }
    }
    // lstat, so that a symbolic link counts as existing even when its target is gone.
    struct stat st {};
    if (lstat(p->c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        error(*p + ": is a directory");
        return false;
      }
      if (!o.force) {
        error(*p + ": exists (use --force to replace it)");
        return false;
      }
    }
    // Reached for a new name or a permitted replacement, to find a place that cannot be written
    // before the passes have spent their time.
    if (tw_safe_check_writable(p->c_str()) != TW_OK) {
      error(*p + ": " + std::strerror(errno));
      return false;
    }
  }
  return true;
}

// `html` is false for recordings split off: --html names one file, and that belongs to the main
// set.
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
  // Old recording index to new one, -1 for "not on this side". Taking {1} out of three recordings
  // gives to = -1, 0, -1 and stay = 0, -1, 1.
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
    // The old index is kept, because run.recording is overwritten before the side is chosen.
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
  // Only recordings, runs and candidates are divided. Blocks and files left in `r` still hold
  // indices into the old lists, so tr_match has to run on both sides before either is used.
  return part;
}

// The outputs of one merged tape, and its summary or report.
int write_set(const tr_options& o, const std::vector<std::string>& inputs, const std::string& base,
              tr_result& r, const tr_outputs& given, tw_tapemap_t* map,
              std::chrono::steady_clock::time_point t0) {
  // A copy, since names of outputs that are not produced get cleared, and the report and summary
  // list what is left.
  tr_outputs outs = given;
  tr_count_passes(&r);

  // Damaged data without a place is enough to go on: the report can still say where it lies.
  if (r.blocks.empty() && r.unplaced.empty()) {
    std::string names;
    for (const std::string& in : inputs) names += (names.empty() ? "" : ", ") + in;
    error(names + ": no cassette blocks found; this does not sound like a tape recording");
    return TR_EXIT_UNUSABLE;
  }

  // The outputs.
  std::string err;
  tr_tape_out tape = tr_assemble(r, o.keep_bad);
  std::vector<uint8_t> image;
  // Without a single byte event there is nothing to put in a tape image. The image names are
  // cleared, but the run goes on to the map and the report, which still describe the damage.
  bool any_byte = std::any_of(tape.events.begin(), tape.events.end(),
                              [](const tw_tape_event_t& e) { return e.kind == TW_TAPE_BYTE; });
  if (!any_byte) {
    error(base + ": no block came back whole; no UEF or CSW written");
    outs.uef.clear();
    outs.csw.clear();
    outs.frexo.clear();
  }
  // An empty path counts as success. A failure is printed here, so the callers only have to count
  // it.
  auto write = [&](std::string* path, const std::vector<uint8_t>& bytes) {
    if (path->empty()) return true;
    if (tr_write_file(*path, bytes, o.force, &err)) return true;
    error(*path + ": " + err);
    return false;
  };
  // After the first failed write the later outputs are skipped. Files already written are not
  // removed.
  int failed = 0;
  if (!outs.uef.empty()) {
    if (!tr_build_uef(tape, &image, &err)) {
      error(outs.uef + ": " + err);
      return TR_EXIT_UNUSABLE;
    }
    if (!write(&outs.uef, image)) ++failed;
  }
  if (!outs.csw.empty() && !failed) {
    // Unlike a UEF, a CSW that cannot be built does not end the set: it is reported and dropped
    // from the list. Failing to write either one does fail the set.
    if (!tr_build_csw(tape, &image, &err)) {
      error(outs.csw + ": " + err);
      outs.csw.clear();
    } else if (!write(&outs.csw, image)) {
      ++failed;
    }
  }
  if (!outs.frexo.empty() && !failed) {
    std::string text = tr_frexo_text(tape);
    if (!write(&outs.frexo, std::vector<uint8_t>(text.begin(), text.end()))) ++failed;
  }
  // Counted from the start of the job, so the time of a set split off includes the sets written
  // before it.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!outs.html.empty() && !failed) {
    // `map` is null for sets split off, but those have no html name and do not get here.
    tr_map_blocks(r, map);
    if (tw_tapemap_write(outs.html.c_str(), *map, o.force, "--force", nullptr, &err) != 0) {
      error(outs.html + ": " + err);
      ++failed;
    }
  }
  // Built after the other outputs, so that the names cleared above are not in it.
  std::string report = tr_report_json(r, outs);
  if (!failed && !write(&outs.json, std::vector<uint8_t>(report.begin(), report.end()))) ++failed;
  if (failed) return TR_EXIT_UNUSABLE;

  // --json is tested first, so the report is printed even when --quiet is given too.
  if (o.json) {
    tw_printf("%s", report.c_str());
  } else if (!o.quiet) {
    tr_print_summary(r, outs);
  }
  return r.status();
}

// `jobs` is this job's share of threads, which in a batch is less than o.jobs. j->inputs must not
// be empty: its first entry serves as heading.
int run_job(const tr_options& o, job* j, int jobs, bool progress) {
  auto t0 = std::chrono::steady_clock::now();
  tr_outputs outs = outputs_of(o, j->base, true);
  if (!check_outputs(o, *j, outs)) return TR_EXIT_UNUSABLE;
  tr_result r;
  for (const std::string& in : j->inputs) {
    std::string err;
    // A stereo file can give a recording per channel, so an index into r.recordings is not an
    // index into j->inputs.
    if (!tr_load_recording(in, &r.recordings, &err)) {
      error(in + ": " + err);
      return TR_EXIT_UNUSABLE;
    }
  }
  for (tr_recording& rec : r.recordings) {
    std::string err;
    if (!tr_resample(&rec, &err)) {
      error(rec.label + ": " + err);
      return TR_EXIT_UNUSABLE;
    }
  }
  tw_tapemap_t map;
  // The map is filled in three stages: here, after the passes, and in write_set once the blocks
  // are known.
  if (!outs.html.empty()) tr_map_levels(r, &map);
  tr_run_passes(r.recordings, o.passes, jobs, progress, &r.runs);
  // A pass that ran out of memory would leave a result other than the
  // whole run's, or none: say why instead of writing it.
  for (const tr_pass_run& run : r.runs)
    if (run.code == TW_E_OOM) {
      error(r.recordings[static_cast<size_t>(run.recording)].label + ": out of memory");
      return TR_EXIT_UNUSABLE;
    }
  if (!outs.html.empty()) tr_map_tracks(r, &map);
  for (tr_recording& rec : r.recordings) {
    std::vector<float>().swap(rec.native);
    std::vector<float>().swap(rec.samples);
  }
  for (const tr_pass_run& run : r.runs) tr_candidates_of(run, &r.candidates);
  // Only after the candidates are taken. Swapping with an empty vector gives the memory back,
  // where clear() would keep the capacity.
  for (tr_pass_run& run : r.runs) std::vector<tw_tape_event_t>().swap(run.stream.events);
  tr_match(&r, !o.no_repair);

  // A recording that shares no block with the others is of another tape:
  // its own output set, named after it, unless --merge insists.
  std::vector<tr_result> apart;
  std::vector<job> apart_jobs;
  std::vector<std::string> headings;
  // A copy of the indices from the first match, as tr_match runs on `r` again below.
  const std::vector<int> foreign = r.foreign;
  std::string others;
  for (size_t i = 0; i < r.recordings.size(); ++i)
    if (std::find(foreign.begin(), foreign.end(), static_cast<int>(i)) == foreign.end())
      others += (others.empty() ? "" : ", ") + r.recordings[i].label;
  // The warning comes with --merge too; that option only prevents the split.
  for (int rec : foreign)
    tw_eprintf("W: %s shares no block with %s: a different tape?\n",
               r.recordings[static_cast<size_t>(rec)].label.c_str(), others.c_str());
  if (!foreign.empty() && !o.merge) {
    // From the back, because take_apart closes the gap it leaves: with 1 taken out of 0 to 3, the
    // old 2 and 3 become 1 and 2. With `foreign` in rising order, the indices still to come stay
    // valid. Inserting at the front restores the order.
    for (size_t k = foreign.size(); k-- > 0;) {
      const tr_recording& rec = r.recordings[static_cast<size_t>(foreign[k])];
      apart_jobs.insert(apart_jobs.begin(), job{});
      job& a = apart_jobs.front();
      a.inputs = {rec.path};
      // tape.wav gives tape, and its right channel tape-right. The 7 below is the length of
      // "(right)".
      a.base = base_of(rec.path);
      // One channel of a stereo file: named after its side.
      if (rec.label != rec.path)
        a.base +=
            rec.label.size() >= 7 && rec.label.compare(rec.label.size() - 7, 7, "(right)") == 0
                ? "-right"
                : "-left";
      // Before take_apart, which replaces r.recordings and leaves `rec` dangling.
      headings.insert(headings.begin(), rec.label);
      apart.insert(apart.begin(), take_apart(&r, {foreign[k]}));
    }
    // The first match covered all recordings together, and its indices no longer fit the divided
    // lists.
    tr_match(&r, !o.no_repair);
    for (tr_result& part : apart) tr_match(&part, !o.no_repair);
  }
  // Headings would break up the JSON on standard output, and a single set needs none.
  const bool heads = !apart.empty() && !o.quiet && !o.json;
  if (heads) tw_printf("== %s\n", j->inputs[0].c_str());
  int status = write_set(o, j->inputs, j->base, r, outs, &map, t0);
  for (size_t k = 0; k < apart.size(); ++k) {
    // These names are known only after matching, so they could not be checked at the start. A
    // refusal skips this set, and the rest still get written.
    tr_outputs po = outputs_of(o, apart_jobs[k].base, false);
    if (apart_jobs[k].base == j->base || !check_outputs(o, apart_jobs[k], po)) {
      // check_outputs prints its own refusals; equal bases are left to report here.
      if (apart_jobs[k].base == j->base)
        error(apart_jobs[k].inputs[0] + " and " + j->inputs[0] + " would write the same outputs " +
              j->base + ".*");
      status = TR_EXIT_UNUSABLE;
      continue;
    }
    if (heads) tw_printf("== %s\n", headings[k].c_str());
    status = std::max(
        status, write_set(o, apart_jobs[k].inputs, apart_jobs[k].base, apart[k], po, nullptr, t0));
  }
  return status;
}

int run(int argc, char** argv) {
  tr_options o;
  std::string err;
  const char* prog = argc > 0 && argv[0] ? argv[0] : "tarnwick-rescue";
  switch (tr_parse_cli(argc, argv, &o, &err)) {
    case tr_cli_action::help: tr_print_help(prog); return 0;
    case tr_cli_action::version: tw_printf("%s (tarnwick-rescue)\n", TW_VERSION_TEXT); return 0;
    case tr_cli_action::refused: error(err); return TR_EXIT_UNUSABLE;
    case tr_cli_action::run: break;
  }

  std::vector<job> jobs;
  if (o.each) {
    for (const std::string& in : o.inputs) {
      jobs.emplace_back();
      jobs.back().inputs = {in};
      // One -o for several inputs gives them all the same base, which the comparison below turns
      // down.
      jobs.back().base = o.base.empty() ? base_of(in) : o.base;
    }
  } else {
    jobs.emplace_back();
    jobs.back().inputs = o.inputs;
    jobs.back().base = o.base.empty() ? base_of(o.inputs[0]) : o.base;
  }
  // Each pair once, before any work starts: tape.wav and tape.flac would both write tape.uef.
  for (size_t a = 0; a < jobs.size(); ++a)
    for (size_t b = a + 1; b < jobs.size(); ++b)
      if (jobs[a].base == jobs[b].base) {
        error(jobs[a].inputs[0] + " and " + jobs[b].inputs[0] + " would write the same outputs " +
              jobs[a].base + ".*");
        return TR_EXIT_UNUSABLE;
      }

  o.jobs = default_jobs(o.jobs);
  const bool progress = !o.quiet && !o.json && isatty(STDOUT_FILENO);
  // A single set prints directly and gets all the threads. Running out of memory here is caught in
  // tr_main.
  if (jobs.size() == 1) {
    jobs[0].status = run_job(o, &jobs[0], o.jobs, progress);
    tw_flush();
    return jobs[0].status;
  }
  // A batch: the sets side by side, each printing when all are done, in
  // the order given.
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the number is not known; 1 is used then.
  int cores = o.jobs > 0 ? o.jobs : static_cast<int>(hw ? hw : 1);
  // Sets and passes share the cores: 8 cores and 3 sets give 3 workers with 2 passes each, 2 cores
  // and 5 sets give 2 workers with 1 each.
  int per = std::max(1, cores / static_cast<int>(jobs.size()));
  size_t width = std::min<size_t>(jobs.size(), static_cast<size_t>(std::max(1, cores)));
  std::vector<std::thread> pool;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands out each index once, so no two workers touch the same job and its
    // fields need no lock. `jobs` must not grow meanwhile.
    for (size_t k; (k = next++) < jobs.size();) {
      tw_console_thread_sink(&jobs[k].text, &jobs[k].errors);
      // An exception leaving a thread's function would end the whole program. Caught here, it
      // costs one set, and the message still goes to that job's text.
      try {
        jobs[k].status = run_job(o, &jobs[k], per, false);
      } catch (const std::bad_alloc&) {
        tw_eprintf("tarnwick-rescue: %s: out of memory\n", jobs[k].inputs[0].c_str());
        jobs[k].status = TR_EXIT_UNUSABLE;
      }
      tw_console_thread_sink(nullptr);
    }
  };
  // A thread that cannot start (short of memory) leaves its share to the others.
  try {
    for (size_t t = 0; t < width; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {}
  // With no thread started at all, this one does the whole batch.
  if (pool.empty()) worker();
  // The texts and statuses may be read only after the join, which also has to come before the
  // threads are destroyed.
  for (std::thread& t : pool) t.join();
  int status = TR_EXIT_COMPLETE;
  for (const job& j : jobs) {
    if (!o.quiet && !o.json) tw_printf("== %s\n", j.inputs[0].c_str());
    tw_printf("%s", j.text.c_str());
    tw_flush();
    if (!j.errors.empty()) tw_eprintf("%s", j.errors.c_str());
    // The worst set decides: 0, 2 and 1 give 2.
    status = std::max(status, j.status);
  }
  tw_flush();
  return status;
}

}  // namespace

// Turns a memory shortage outside the batch workers into an exit status instead of an abort.
int tr_main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    tw_eprintf("tarnwick-rescue: out of memory\n");
    return TR_EXIT_UNUSABLE;
  }
}
