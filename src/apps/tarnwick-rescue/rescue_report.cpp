/*
 * Turns a finished tr_result into the JSON report text and the terminal summary, and fills in the
 * per-pass statistics that both of them show. tr_count_passes has to run first: the other two
 * functions only read pass_stats, and while it is empty they list no passes. Files hold indexes
 * into r.blocks, and blocks hold indexes into r.candidates, whose pass and recording numbers lead
 * to the pass table and the recordings. Recordings count from 0 inside and from 1 in what the user
 * reads.
 */
#include "apps/tarnwick-rescue/rescue_report.h"

#include <cstdio>
#include <set>

#include "app/json.h"
#include "app/shell.h"
#include "common/console.h"
#include "rescue/passes.h"
#include "tape/blocks.h"
#include "tape/framing.h"

namespace {

// `cand` must be a valid index into r.candidates. A candidate of recording 0 gives the pass name
// followed by "@1", matching the "index" of the report's recordings.
std::string source_text(const tr_result& r, int cand) {
  const tr_candidate& c = r.candidates[static_cast<size_t>(cand)];
  return std::string(tr_pass_table[c.pass].name) + "@" + std::to_string(c.recording + 1);
}

// "pass@recording" of each candidate, each once, in the order first seen
// (a pass may hand on a block in several pieces).
tw_app_json sources_json(const tr_result& r, const std::vector<int>& cands) {
  // Started as an explicit array so that a block with no candidates still reports an empty list
  // and not a null.
  tw_app_json list = tw_app_json::array();
  std::set<std::string> seen;
  for (int c : cands) {
    std::string s = source_text(r, c);
    // The set takes a copy, so `s` is still whole when it is moved into the list.
    if (seen.insert(s).second) list.push_back(std::move(s));
  }
  return list;
}

// The distinct passes that read the block good. Candidates of pass 2 in recordings 0 and 1 give
// just {2}, so callers that want a sole source must look at the recordings as well.
std::set<int> passes_good(const tr_result& r, const tr_block& b) {
  std::set<int> p;
  for (int c : b.good_from) p.insert(r.candidates[static_cast<size_t>(c)].pass);
  return p;
}

}  // namespace

// Row p of pass_stats belongs to row p of tr_pass_table, and the pass numbers of runs and
// candidates index both.
void tr_count_passes(tr_result* r) {
  // Starts all rows from zero, so a repeated call does not add to the old counts.
  r->pass_stats.assign(static_cast<size_t>(tr_pass_count), tr_pass_stats{});
  for (const tr_pass_run& run : r->runs) {
    tr_pass_stats& s = r->pass_stats[static_cast<size_t>(run.pass)];
    ++s.runs;
    // A failed run still counts in `runs` and in the time spent.
    if (run.code) ++s.failed;
    s.seconds += run.seconds;
  }
  for (const tr_block& b : r->blocks) {
    std::set<int> p = passes_good(*r, b);
    // One count per pass and block, however many pieces the pass gave: good candidates from passes
    // 0, 0 and 3 add one to row 0 and one to row 3. The rows can therefore sum to more than the
    // number of good blocks.
    for (int x : p) ++r->pass_stats[static_cast<size_t>(x)].good;
    std::set<int> recs;
    for (int c : b.good_from) recs.insert(r->candidates[static_cast<size_t>(c)].recording);
    // One pass that read the block in two recordings does not count as the only source. The size
    // test also keeps begin() from being read on an empty set.
    if (p.size() == 1 && recs.size() == 1) ++r->pass_stats[static_cast<size_t>(*p.begin())].only;
  }
}

std::string tr_report_json(const tr_result& r, const tr_outputs& o) {
  using json = tw_app_json;
  json j;
  j["program"] = tw_app_version_text("tarnwick-rescue");
  json recs = json::array();
  for (size_t i = 0; i < r.recordings.size(); ++i) {
    const tr_recording& rec = r.recordings[i];
    json jr = {{"index", i + 1}, {"file", rec.path}};
    // The key is left out, not written empty, when the recording has no channel text.
    if (!rec.channel.empty()) jr["channel"] = rec.channel;
    jr["rate"] = rec.native_rate;
    jr["pass_rate"] = rec.rate;
    recs.push_back(std::move(jr));
  }
  j["recordings"] = recs;
  json passes = json::array();
  for (size_t p = 0; p < r.pass_stats.size(); ++p) {
    const tr_pass_stats& s = r.pass_stats[p];
    // Passes that had no run are skipped, while p goes on matching the table row.
    if (!s.runs) continue;
    passes.push_back({{"name", tr_pass_table[p].name},
                      {"options", tr_pass_table[p].options},
                      {"good_blocks", s.good},
                      {"only_this_pass", s.only},
                      {"failed_runs", s.failed},
                      {"cpu_seconds", s.seconds}});
  }
  j["passes"] = passes;
  json files = json::array();
  for (const tr_file& f : r.files) {
    json jf = {{"name", tw_app_json_tape_name(f.name)},
               {"load", f.load},
               {"exec", f.exec},
               {"complete", f.complete},
               {"last_block_found", f.last_known},
               {"first_blocks_found", f.start_found},
               {"good", f.good},
               {"repaired", f.repaired},
               {"bad", f.bad},
               {"missing", f.missing}};
    json blocks = json::array();
    for (int bi : f.blocks) {
      const tr_block& b = r.blocks[static_cast<size_t>(bi)];
      json jb;
      // A missing block has only its number and state; CRC results, time and sources would mean
      // nothing for it.
      if (b.state == tr_state::missing) {
        jb = {{"number", b.header.number}};
      } else {
        tw_app_block_fields h;
        h.name = b.header.name;
        h.number = b.header.number;
        h.length = b.header.length;
        h.load = b.header.load;
        h.exec = b.header.exec;
        h.flags = b.header.flags;
        h.next_file = b.header.next_file;
        // A good CRC wins over the context flag, so "from context" appears only where the header's
        // own CRC failed.
        h.header_crc = b.header_crc_ok ? "ok" : (b.header_from_context ? "from context" : "bad");
        // A block of length 0 has no data to check, so its flag is ignored.
        h.data_crc = b.header.length == 0 ? "none" : (b.data_crc_ok ? "ok" : "bad");
        h.time = b.time;
        jb = tw_app_json_block(h);
      }
      // Added after the branches because both assign jb as a whole, which would drop a key set
      // earlier.
      jb["state"] = tr_state_name(b.state);
      if (b.state != tr_state::missing) {
        jb["recording"] = b.recording + 1;
        jb["good_in"] = sources_json(r, b.good_from);
        jb["read_by"] = sources_json(r, b.candidates);
        if (b.rivals) {
          jb["votes"] = b.votes;
          jb["differing_good_copies"] = b.rivals;
        }
        // A tie is no majority: 2 votes against 2 rivals gives "no majority", 3 against 1 gives
        // "majority kept".
        if (b.conflict) jb["conflict"] = b.rivals >= b.votes ? "no majority" : "majority kept";
        if (b.state == tr_state::repaired) {
          jb["repair"] = {{"bits_flipped", b.flips},
                          {"patterns_tried", b.patterns},
                          {"joined", b.joined},
                          {"header_from_context", b.header_from_context},
                          {"chance_wrong", b.p_wrong}};
        }
      }
      blocks.push_back(jb);
    }
    jf["blocks"] = blocks;
    files.push_back(jf);
  }
  j["files"] = files;
  json unplaced = json::array();
  for (const tr_unplaced& u : r.unplaced)
    unplaced.push_back({{"recording", u.recording + 1}, {"time", u.time}});
  j["unplaced_damaged_data"] = unplaced;
  json stretches = json::array();
  for (const tr_stretch& s : r.stretches) {
    // The frame value carries the 300 baud flag along with the framing. It is masked out of the
    // framing text and reported as the baud number instead.
    json js = {{"time", s.time},
               {"recording", s.recording + 1},
               {"framing", tw_tape_frame_text(s.frame & ~TW_TAPE_FRAME_300)},
               {"baud", s.frame & TW_TAPE_FRAME_300 ? 300 : 1200},
               {"bytes", s.bytes.size()},
               {"written", s.sure}};
    if (!s.doubt.empty()) js["doubt"] = s.doubt;
    stretches.push_back(js);
  }
  j["stretches"] = stretches;
  j["summary"] = {{"files", r.files.size()},
                  {"complete_files", r.complete_files},
                  {"good", r.good},
                  {"repaired", r.repaired},
                  {"bad", r.bad},
                  {"missing", r.missing},
                  {"conflicts", r.conflicts},
                  {"unplaced", r.unplaced.size()},
                  {"seconds", r.seconds},
                  {"status", r.status()}};
  // An explicit object, so a run that wrote nothing reports an empty one and not a null.
  json outs = json::object();
  if (!o.uef.empty()) outs["uef"] = o.uef;
  if (!o.csw.empty()) outs["csw"] = o.csw;
  if (!o.frexo.empty()) outs["frexo"] = o.frexo;
  if (!o.json.empty()) outs["report"] = o.json;
  if (!o.html.empty()) outs["html"] = o.html;
  j["outputs"] = outs;
  return tw_app_json_text(j);
}

void tr_print_summary(const tr_result& r, const tr_outputs& o) {
  int passes_run = 0;
  // Adds 1 for each pass with at least one run, not the number of runs.
  for (const tr_pass_stats& s : r.pass_stats) passes_run += s.runs > 0;
  for (const tr_file& f : r.files) {
    tw_printf("%-12s %s: %d good, %d repaired, %d bad, %d missing\n",
              f.name.empty() ? "(unknown)" : tw_tape_name_text(f.name).c_str(),
              f.complete ? "complete  " : "INCOMPLETE", f.good, f.repaired, f.bad, f.missing);
    // The emptiness test guards the index 0 below, which takes the file's first listed block as
    // the earliest one found.
    if (!f.start_found && !f.blocks.empty())
      tw_printf("  blocks before block %u: before the recording's start\n",
                r.blocks[static_cast<size_t>(f.blocks[0])].header.number);
    for (int bi : f.blocks) {
      const tr_block& b = r.blocks[static_cast<size_t>(bi)];
      // The first matching branch prints, so differing copies are mentioned only for blocks that
      // are not repaired, bad or missing.
      if (b.state == tr_state::repaired) {
        tw_printf("  block %u repaired (%d bit%s flipped%s%s), chance of being wrong %.1g\n",
                  b.header.number, b.flips, b.flips == 1 ? "" : "s",
                  b.joined ? ", joined from pieces" : "",
                  b.header_from_context ? ", header from its neighbours" : "", b.p_wrong);
      } else if (b.state == tr_state::bad) {
        tw_printf("  block %u bad (at %.2f s in recording %d)\n", b.header.number, b.time,
                  b.recording + 1);
      } else if (b.state == tr_state::missing) {
        tw_printf("  block %u missing\n", b.header.number);
      } else if (b.rivals >= b.votes && b.rivals) {
        // The test for nonzero rivals keeps out blocks with 0 votes and 0 rivals, which would
        // otherwise pass as a tie.
        tw_printf("  block %u: conflict: %d good copies against %d, no majority; the first kept\n",
                  b.header.number, b.votes, b.rivals);
      } else if (b.rivals) {
        tw_printf("  block %u: %d good copies agree, %d differ; the majority kept\n",
                  b.header.number, b.votes, b.rivals);
      }
      // Separate from the chain above: a good block may get a conflict line and this one too.
      if (b.state == tr_state::good && !b.good_from.empty()) {
        std::set<int> p = passes_good(r, b);
        std::set<int> recs;
        for (int c : b.good_from) recs.insert(r.candidates[static_cast<size_t>(c)].recording);
        // Said of a block one pass alone read good: the others read it bad
        // or not at all.
        const tr_candidate& c = r.candidates[static_cast<size_t>(b.good_from[0])];
        // The same rule as the `only` count in tr_count_passes, silent when a single pass ran
        // since it would then hold for nearly everything. With one pass and one recording, the
        // first good candidate speaks for them all.
        if (p.size() == 1 && recs.size() == 1 && passes_run > 1) {
          if (r.recordings.size() > 1)
            tw_printf("  block %u read only by pass %s, in recording %d\n", b.header.number,
                      tr_pass_table[c.pass].name, c.recording + 1);
          else
            tw_printf("  block %u read only by pass %s\n", b.header.number,
                      tr_pass_table[c.pass].name);
        }
      }
    }
  }
  for (const tr_unplaced& u : r.unplaced)
    tw_printf("unplaced damaged data at %.2f s in recording %d\n", u.time, u.recording + 1);
  for (const tr_stretch& s : r.stretches) {
    tw_printf("protected data, %s, %zu byte%s at %.1f s", tw_tape_frame_text(s.frame).c_str(),
              s.bytes.size(), s.bytes.size() == 1 ? "" : "s", s.time);
    if (!s.sure) tw_printf(": not written (%s)", s.doubt.c_str());
    tw_printf("\n");
  }
  tw_printf("Blocks: %d good, %d repaired, %d bad, %d missing; files: %d of %zu complete.\n",
            r.good, r.repaired, r.bad, r.missing, r.complete_files, r.files.size());
  tw_printf("Passes:");
  // These counts overlap, as a block read good by several passes is counted under each.
  for (size_t p = 0; p < r.pass_stats.size(); ++p)
    if (r.pass_stats[p].runs) tw_printf(" %s %d", tr_pass_table[p].name, r.pass_stats[p].good);
  tw_printf(" (blocks read good)\n");
  if (!o.uef.empty()) tw_printf("UEF:    %s\n", o.uef.c_str());
  if (!o.csw.empty()) tw_printf("CSW:    %s\n", o.csw.c_str());
  if (!o.frexo.empty()) tw_printf("FREXO:  %s\n", o.frexo.c_str());
  if (!o.json.empty()) tw_printf("Report: %s\n", o.json.c_str());
  if (!o.html.empty()) tw_printf("Map:    %s\n", o.html.c_str());
  tw_printf("Time: %.1f s.\n", r.seconds);
}
