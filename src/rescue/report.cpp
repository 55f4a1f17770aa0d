/*
 * Turns a finished tr_result into per-pass totals, a JSON report and a console summary.
 * tr_count_passes has to run before the other two, since both read the pass_stats it fills. Files
 * point to blocks and blocks to candidates by index, so both outputs walk down from file to block
 * to candidate. Recordings are numbered from 0 in the records and from 1 in the text.
 */
#include "rescue/report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>

#include "common/console.h"
#include "common/version.h"
#include "rescue/passes.h"
#include "tape/blocks.h"

namespace {

// Uppercase hex without a prefix, padded with zeros. `digits` is a least width: hex(0x1900, 8)
// gives 00001900, and a wider value is not cut.
std::string hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// Where a candidate was read: pass name, "@", recording from 1. `cand` must be a valid index into
// r.candidates.
std::string source_text(const tr_result& r, int cand) {
  const tr_candidate& c = r.candidates[static_cast<size_t>(cand)];
  return std::string(tr_pass_table[c.pass].name) + "@" + std::to_string(c.recording + 1);
}

// A set, because one pass can stand in good_from several times, once per recording for instance,
// and has to count once.
std::set<int> passes_good(const tr_result& r, const tr_block& b) {
  std::set<int> p;
  for (int c : b.good_from) p.insert(r.candidates[static_cast<size_t>(c)].pass);
  return p;
}

}  // namespace

// Starts from fresh rows, one per row of the pass table, so that a second call gives the same
// numbers instead of doubling them.
void tr_count_passes(tr_result* r) {
  r->pass_stats.assign(static_cast<size_t>(tr_pass_count), tr_pass_stats{});
  for (const tr_pass_run& run : r->runs) {
    tr_pass_stats& s = r->pass_stats[static_cast<size_t>(run.pass)];
    ++s.runs;
    // A failed run still counts in `runs`, and its time in `seconds`.
    if (run.code) ++s.failed;
    s.seconds += run.seconds;
  }
  for (const tr_block& b : r->blocks) {
    std::set<int> p = passes_good(*r, b);
    // A block read good by three passes adds one to each of them, so the `good` numbers can add up
    // to more than there are blocks.
    for (int x : p) ++r->pass_stats[static_cast<size_t>(x)].good;
    std::set<int> recs;
    for (int c : b.good_from) recs.insert(r->candidates[static_cast<size_t>(c)].recording);
    // One pass that read the block good in two recordings does not count: neither reading was the
    // sole one. The size test also keeps *p.begin() away from an empty set when good_from is
    // empty.
    if (p.size() == 1 && recs.size() == 1) ++r->pass_stats[static_cast<size_t>(*p.begin())].only;
  }
}

std::string tr_report_json(const tr_result& r, const tr_outputs& o) {
  using json = nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are inserted, so the order of the statements below
  // is the order in the report.
  json j;
  j["program"] = TW_VERSION_TEXT;
  json recs = json::array();
  for (size_t i = 0; i < r.recordings.size(); ++i) {
    const tr_recording& rec = r.recordings[i];
    recs.push_back({{"index", i + 1},
                    {"file", rec.label},
                    {"rate", rec.native_rate},
                    {"pass_rate", rec.rate}});
  }
  j["recordings"] = recs;
  json passes = json::array();
  for (size_t p = 0; p < r.pass_stats.size(); ++p) {
    const tr_pass_stats& s = r.pass_stats[p];
    // Row p here is row p of the pass table. Rows without a run are left out, so a position in the
    // report's array is not a table row.
    if (!s.runs) continue;
    passes.push_back({{"name", tr_pass_table[p].name},
                      {"options", tr_pass_table[p].options},
                      {"good_blocks", s.good},
                      {"only_this_pass", s.only},
                      {"failed_runs", s.failed},
                      {"seconds", s.seconds}});
  }
  j["passes"] = passes;
  json files = json::array();
  for (const tr_file& f : r.files) {
    json jf = {{"name", tw_tape_name_text(f.name)},
               {"load", hex(f.load, 8)},
               {"exec", hex(f.exec, 8)},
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
      json jb = {{"state", tr_state_name(b.state)}, {"number", b.header.number}};
      // The keys below describe bytes that were read, which a missing block has none of. With the
      // default recording of -1 it would also be reported as recording 0.
      if (b.state != tr_state::missing) {
        jb["name"] = tw_tape_name_text(b.header.name);
        jb["recording"] = b.recording + 1;
        jb["time"] = b.time;
        jb["length"] = b.header.length;
        jb["load"] = hex(b.header.load, 8);
        jb["exec"] = hex(b.header.exec, 8);
        jb["next_file"] = hex(b.header.next, 8);
        jb["flags"] = hex(b.header.flags, 2);
        // "from context" is given only when the header's own CRC did not pass.
        jb["header_crc"] =
            b.header_crc_ok ? "ok" : (b.header_from_context ? "from context" : "bad");
        // Length 0 is tested first: such a block has no data to check, whatever data_crc_ok says.
        jb["data_crc"] = b.header.length == 0 ? "none" : (b.data_crc_ok ? "ok" : "bad");
        json from = json::array();
        for (int c : b.good_from) from.push_back(source_text(r, c));
        jb["good_in"] = from;
        // The block's whole candidate list. A reading listed here but not in good_in was damaged
        // or differed from the result.
        json seen = json::array();
        for (int c : b.candidates) seen.push_back(source_text(r, c));
        jb["read_by"] = seen;
        if (b.rivals) {
          jb["votes"] = b.votes;
          jb["differing_good_copies"] = b.rivals;
        }
        // A tie is no majority: 2 votes against 2 rivals give "no majority", 3 against 2 "majority
        // kept".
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
  // The caller clears the path of an output it did not produce, so that key is absent rather than
  // empty.
  json outs = json::object();
  if (!o.uef.empty()) outs["uef"] = o.uef;
  if (!o.csw.empty()) outs["csw"] = o.csw;
  if (!o.frexo.empty()) outs["frexo"] = o.frexo;
  if (!o.json.empty()) outs["report"] = o.json;
  if (!o.html.empty()) outs["html"] = o.html;
  j["outputs"] = outs;
  // Paths may hold bytes that are not valid UTF-8. The library's default is to throw on them;
  // `replace` puts U+FFFD in their place, so the report still gets written.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Good blocks with agreeing readings from more than one pass or recording get no line of their
// own; they show in the file's counts alone.
void tr_print_summary(const tr_result& r, const tr_outputs& o) {
  int passes_run = 0;
  for (const tr_pass_stats& s : r.pass_stats) passes_run += s.runs > 0;
  for (const tr_file& f : r.files) {
    tw_printf("%-12s %s: %d good, %d repaired, %d bad, %d missing\n",
              f.name.empty() ? "(unknown)" : tw_tape_name_text(f.name).c_str(),
              f.complete ? "complete  " : "INCOMPLETE", f.good, f.repaired, f.bad, f.missing);
    // f.blocks is in order of number, so its first entry is the lowest block known. The empty test
    // guards that index.
    if (!f.start_found && !f.blocks.empty())
      tw_printf("  blocks before block %u: before the recording's start\n",
                r.blocks[static_cast<size_t>(f.blocks[0])].header.number);
    for (int bi : f.blocks) {
      const tr_block& b = r.blocks[static_cast<size_t>(bi)];
      if (b.state == tr_state::repaired) {
        // One significant digit is enough for an estimate: 0.00073 prints as 0.0007.
        tw_printf("  block %u repaired (%d bits flipped%s%s), chance of being wrong %.1g\n",
                  b.header.number, b.flips, b.joined ? ", joined from pieces" : "",
                  b.header_from_context ? ", header from its neighbours" : "", b.p_wrong);
      } else if (b.state == tr_state::bad) {
        tw_printf("  block %u bad (at %.2f s in recording %d)\n", b.header.number, b.time,
                  b.recording + 1);
      } else if (b.state == tr_state::missing) {
        tw_printf("  block %u missing\n", b.header.number);
      } else if (b.rivals >= b.votes && b.rivals) {
        // Only good blocks get this far, the other states being taken above. The condition needs
        // b.rivals too: 0 rivals against 0 votes would otherwise pass as a conflict.
        tw_printf("  block %u: conflict: %d good copies against %d, no majority; the first kept\n",
                  b.header.number, b.votes, b.rivals);
      } else if (b.rivals) {
        tw_printf("  block %u: %d good copies agree, %d differ; the majority kept\n",
                  b.header.number, b.votes, b.rivals);
      }
      // Apart from the chain above, so a block can get both a conflict line and this one.
      if (b.state == tr_state::good && !b.good_from.empty()) {
        std::set<int> p = passes_good(r, b);
        std::set<int> recs;
        for (int c : b.good_from) recs.insert(r.candidates[static_cast<size_t>(c)].recording);
        // The same test as for `only` in tr_count_passes. With a single pass run, every good block
        // of a lone recording would match, and the line would tell nothing.
        if (p.size() == 1 && recs.size() == 1 && passes_run > 1)
          tw_printf("  block %u rescued by pass %s\n", b.header.number,
                    source_text(r, b.good_from[0]).c_str());
      }
    }
  }
  for (const tr_unplaced& u : r.unplaced)
    tw_printf("unplaced damaged data at %.2f s in recording %d\n", u.time, u.recording + 1);
  tw_printf("Blocks: %d good, %d repaired, %d bad, %d missing; files: %d of %zu complete.\n",
            r.good, r.repaired, r.bad, r.missing, r.complete_files, r.files.size());
  tw_printf("Passes:");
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
