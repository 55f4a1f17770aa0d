#include "rescue/match.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "rescue/repair.h"
#include "rescue/tape_link.h"

namespace {

// Passes place a block's start within a few milliseconds of each other;
// two blocks are at least a header plus a short leader apart.
constexpr double SAME_BLOCK_SECONDS = 0.15;
// A stretch at least this long is a block even when nothing in it can be
// read, if it opens with the sync byte or two passes found it.
constexpr size_t BLOCK_BYTES_MIN = 20;

using block_key = std::pair<std::string, uint16_t>;

struct cluster {
  int recording = 0;
  double start = 0, end = 0;
  double byte_seconds = 0;
  std::vector<int> members;
  bool keyed = false;  // by a good header
  tw_tape_header_t key;
  std::vector<uint8_t> body;  // a good copy's bytes after the sync byte, if any
  bool is_block = false;
};

void cluster_recording(tr_result* r, int rec, std::vector<cluster>* out) {
  std::vector<tr_candidate>& cands = r->candidates;
  std::vector<int> idx;
  for (size_t i = 0; i < cands.size(); ++i)
    if (cands[i].recording == rec) idx.push_back(static_cast<int>(i));
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
    return cands[static_cast<size_t>(a)].start < cands[static_cast<size_t>(b)].start;
  });
  std::vector<cluster> cl;
  for (int i : idx) {
    const tr_candidate& c = cands[static_cast<size_t>(i)];
    if (cl.empty() || c.start - cl.back().start >= SAME_BLOCK_SECONDS) {
      cl.emplace_back();
      cl.back().recording = rec;
      cl.back().start = c.start;
    }
    cl.back().members.push_back(i);
  }

  auto named = [&](int m) { return cands[static_cast<size_t>(m)].header.header_len > 0; };
  auto good_header = [&](int m) { return cands[static_cast<size_t>(m)].header.header_ok; };
  // A stretch that starts inside a block (a pass lost the signal for a
  // moment, or framed a piece of it anew) belongs to the block it falls in.
  std::vector<cluster> joined;
  const tw_tape_header_t* last_good = nullptr;  // the latest block read with a good header
  for (cluster& c : cl) {
    if (!joined.empty() && !std::any_of(c.members.begin(), c.members.end(), good_header)) {
      const cluster& p = joined.back();
      double extent = 0;
      for (int m : p.members) {
        const tr_candidate& pc = cands[static_cast<size_t>(m)];
        extent = std::max(extent, pc.end);
        if (pc.header.header_ok)
          extent =
              std::max(extent, pc.start + static_cast<double>(pc.header.total()) * pc.byte_seconds);
        // A damaged header of the same file as the block before, which was
        // not its last: a full block like that one, so the data after a
        // dropout in it is no block of its own.
        else if (last_good && pc.start - p.start < SAME_BLOCK_SECONDS &&
                 pc.bytes[0] == TW_TAPE_SYNC_BYTE && pc.header.name == last_good->name &&
                 !last_good->last())
          extent = std::max(extent,
                            pc.start + static_cast<double>(last_good->total()) * pc.byte_seconds);
      }
      if (c.start < extent) {
        joined.back().members.insert(joined.back().members.end(), c.members.begin(),
                                     c.members.end());
        continue;
      }
    }
    for (int m : c.members)
      if (good_header(m)) last_good = &cands[static_cast<size_t>(m)].header;
    joined.push_back(std::move(c));
  }

  for (cluster& c : joined) {
    // Offsets: stretches that read a name at the block's start begin at
    // the sync byte; the others are placed by time against them.
    const double first = c.start;
    auto at_start = [&](int m) {
      return named(m) && cands[static_cast<size_t>(m)].start - first < SAME_BLOCK_SECONDS;
    };
    double ref = 0, bs = 0;
    int n = 0;
    for (int m : c.members)
      if (at_start(m)) {
        ref += cands[static_cast<size_t>(m)].start;
        bs += cands[static_cast<size_t>(m)].byte_seconds;
        ++n;
      }
    if (n == 0) {
      ref = cands[static_cast<size_t>(c.members[0])].start;
      bs = cands[static_cast<size_t>(c.members[0])].byte_seconds;
      n = 1;
    }
    ref /= n;
    bs /= n;
    c.start = ref;
    std::map<block_key, int> votes;
    const tw_tape_header_t* best = nullptr;
    std::set<int> long_passes;
    for (int m : c.members) {
      tr_candidate& cd = cands[static_cast<size_t>(m)];
      cd.offset =
          at_start(m) ? 0 : static_cast<int>(std::lround((cd.start - ref) / (bs > 0 ? bs : 1)));
      if (cd.offset != 0) cd.header = tw_tape_header_t{};
      if (cd.offset == 0 && cd.bytes[0] == TW_TAPE_SYNC_BYTE && cd.bytes.size() >= BLOCK_BYTES_MIN)
        c.is_block = true;
      if (cd.bytes.size() >= BLOCK_BYTES_MIN) long_passes.insert(cd.pass);
      if (cd.offset == 0 && cd.header.header_ok) {
        int v = ++votes[{cd.header.name, cd.header.number}];
        if (!best || v > votes[{best->name, best->number}]) best = &cd.header;
      }
    }
    // Noise that one pass framed into bytes is no block; two passes
    // agreeing on a stretch, or a sync byte opening it, make one.
    if (long_passes.size() >= 2) c.is_block = true;
    if (best) {
      c.keyed = true;
      c.key = *best;
    }
    c.byte_seconds = bs;
    c.end = c.start;
    for (int m : c.members) {
      const tr_candidate& cd = cands[static_cast<size_t>(m)];
      c.end = std::max(c.end, cd.end);
      if (c.keyed && cd.offset == 0 && cd.header.good() && cd.header.name == c.key.name &&
          cd.header.number == c.key.number && c.body.empty())
        c.body.assign(cd.bytes.begin() + 1,
                      cd.bytes.begin() + static_cast<std::ptrdiff_t>(cd.header.total()));
    }
    if (c.keyed) c.end = std::max(c.end, c.start + static_cast<double>(c.key.total()) * bs);
    out->push_back(std::move(c));
  }
}

// One block of the tape: the clusters of every recording found at one place.
struct slot {
  std::vector<int> clusters;
  std::map<int, double> start, end;  // by recording
  double byte_seconds = 0;
  bool keyed = false;
  tw_tape_header_t key;
  std::vector<uint8_t> body;
  bool is_block = false;
};

bool same_fields(const tw_tape_header_t& a, const tw_tape_header_t& b) {
  return a.name == b.name && a.number == b.number && a.load == b.load && a.exec == b.exec &&
         a.length == b.length && a.flags == b.flags;
}

// How well a slot and a block of another recording match as one block of
// the tape: 0 not at all, 1 by their headers, 2 by their data too.
int match_score(const slot& s, const cluster& c) {
  if (!s.keyed || !c.keyed || !same_fields(s.key, c.key)) return 0;
  if (s.body.empty() || c.body.empty()) return 1;
  return s.body == c.body ? 2 : 0;
}

void add_to_slot(slot* s, const cluster& c, int ci) {
  s->clusters.push_back(ci);
  s->start.emplace(c.recording, c.start);
  s->end.emplace(c.recording, c.end);
  if (s->byte_seconds <= 0) s->byte_seconds = c.byte_seconds;
  s->is_block = s->is_block || c.is_block;
  if (c.keyed && !s->keyed) {
    s->keyed = true;
    s->key = c.key;
  }
  if (s->body.empty() && c.keyed && same_fields(s->key, c.key)) s->body = c.body;
}

slot slot_of(const cluster& c, int ci) {
  slot s;
  add_to_slot(&s, c, ci);
  return s;
}

// A slot's start in the clock of recording `rec`, from the anchors that
// hold both (a: before, b: after; either may be null), else the typical
// offset between the recordings; NAN when nothing tells. Beyond the last
// anchor (or before the first) the two clocks run at the rate `rate`
// gives (takes on decks of different speeds), 1 where it is not known.
double mapped_start(const slot& s, int rec, const slot* a, const slot* b,
                    const std::map<int, double>& offset, const std::map<int, double>& rate) {
  for (const auto& [r, t] : s.start) {
    const bool in_a = a && a->start.count(r) && a->start.count(rec);
    const bool in_b = b && b->start.count(r) && b->start.count(rec);
    if (in_a && in_b) {
      const double ar = a->start.at(r), br = b->start.at(r);
      const double ak = a->start.at(rec), bk = b->start.at(rec);
      if (br > ar) return ak + (t - ar) * (bk - ak) / (br - ar);
    }
    auto k = rate.find(r);
    const double ratio = k != rate.end() ? k->second : 1.0;
    if (in_a) return a->start.at(rec) + (t - a->start.at(r)) * ratio;
    if (in_b) return b->start.at(rec) + (t - b->start.at(r)) * ratio;
    auto o = offset.find(r);
    if (o != offset.end()) return t + o->second;
  }
  return NAN;
}

// Two takes place one block within this much of each other once lined
// up by the blocks around it; blocks are further apart than that.
constexpr double SAME_PLACE_SECONDS = 0.5;
// Two takes' clocks are compared over at least this stretch, and no deck
// runs further off another than this fraction.
constexpr double RATE_SPAN_SECONDS = 5.0;
constexpr double RATE_OFF_MAX = 0.15;

// The longest common subsequence of the slots and one recording's
// blocks, weighted by match_score; among equal weights the one whose
// pairs keep the offsets between the recordings (null: the recordings
// taken to start together). Pairs (slot, block).
std::vector<std::pair<size_t, size_t>> align(const std::vector<slot>& slots,
                                             const std::vector<cluster>& all,
                                             const std::vector<int>& seq,
                                             const std::map<int, double>* offset) {
  // Only blocks read with a good header can match: the table spans those.
  std::vector<size_t> rows, cols;
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i].keyed) rows.push_back(i);
  for (size_t j = 0; j < seq.size(); ++j)
    if (all[static_cast<size_t>(seq[j])].keyed) cols.push_back(j);
  const size_t n = rows.size(), m = cols.size();
  struct cell {
    int score = 0;
    double cost = 0;
  };
  auto better = [](const cell& x, const cell& y) {
    return x.score != y.score ? x.score > y.score : x.cost < y.cost;
  };
  std::vector<cell> dp((n + 1) * (m + 1));
  auto at = [&](size_t i, size_t j) -> cell& { return dp[i * (m + 1) + j]; };
  auto score = [&](size_t i, size_t j) {
    return match_score(slots[rows[i]], all[static_cast<size_t>(seq[cols[j]])]);
  };
  auto pair_cost = [&](size_t i, size_t j) {
    const cluster& c = all[static_cast<size_t>(seq[cols[j]])];
    const auto& [r, t] = *slots[rows[i]].start.begin();
    if (!offset) return std::fabs(c.start - t);
    auto o = offset->find(r);
    return o != offset->end() ? std::fabs(c.start - t - o->second) : 0.0;
  };
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      cell best = at(i - 1, j);
      if (better(at(i, j - 1), best)) best = at(i, j - 1);
      const int s = score(i - 1, j - 1);
      if (s > 0) {
        cell d = at(i - 1, j - 1);
        d.score += s;
        d.cost += pair_cost(i - 1, j - 1);
        if (better(d, best)) best = d;
      }
      at(i, j) = best;
    }
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = n, j = m; i > 0 && j > 0;) {
    const int s = score(i - 1, j - 1);
    cell d = at(i - 1, j - 1);
    d.score += s;
    d.cost += s > 0 ? pair_cost(i - 1, j - 1) : 0;
    if (s > 0 && d.score == at(i, j).score && d.cost == at(i, j).cost) {
      pairs.emplace_back(rows[i - 1], cols[j - 1]);
      --i;
      --j;
    } else if (at(i - 1, j).score == at(i, j).score && at(i - 1, j).cost == at(i, j).cost) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// Recording `rec`'s blocks (indices into `all`, in time order) merged into
// the slots of the recordings before it. False when they share no block.
bool merge_recording(std::vector<slot>* slots, const std::vector<cluster>& all,
                     const std::vector<int>& seq, int rec) {
  if (slots->empty()) {
    for (int ci : seq) slots->push_back(slot_of(all[static_cast<size_t>(ci)], ci));
    return true;
  }
  // First by content and order, times as they are deciding between equal
  // choices (a file saved twice alike); then again with the typical offset
  // between the recordings that gives.
  std::vector<std::pair<size_t, size_t>> pairs = align(*slots, all, seq, nullptr);
  std::map<int, std::vector<double>> diffs;
  for (auto [i, j] : pairs)
    for (const auto& [r, t] : (*slots)[i].start)
      diffs[r].push_back(all[static_cast<size_t>(seq[j])].start - t);
  std::map<int, double> offset;
  for (auto& [r, d] : diffs) {
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    offset[r] = d[d.size() / 2];
  }
  if (!pairs.empty()) pairs = align(*slots, all, seq, &offset);
  // How fast this recording's clock runs against each other one: from the
  // first and last pairs, when they lie far enough apart to tell.
  std::map<int, double> rate;
  {
    std::map<int, std::pair<std::pair<double, double>, std::pair<double, double>>> ends;
    for (auto [i, j] : pairs)
      for (const auto& [r, t] : (*slots)[i].start) {
        const double u = all[static_cast<size_t>(seq[j])].start;
        auto e = ends.find(r);
        if (e == ends.end())
          ends[r] = {{t, u}, {t, u}};
        else
          e->second.second = {t, u};
      }
    for (const auto& [r, e] : ends) {
      const double dt = e.second.first - e.first.first, du = e.second.second - e.first.second;
      if (dt > RATE_SPAN_SECONDS && du > 0 && std::fabs(du / dt - 1.0) < RATE_OFF_MAX)
        rate[r] = du / dt;
    }
  }
  const bool shared = !pairs.empty();

  std::vector<slot> out;
  size_t si = 0, ki = 0;
  for (size_t p = 0; p <= pairs.size(); ++p) {
    const size_t s_end = p < pairs.size() ? pairs[p].first : slots->size();
    const size_t k_end = p < pairs.size() ? pairs[p].second : seq.size();
    // Between two anchors: a damaged copy joins the block that stands at
    // its time in the other recordings; the rest take their place by time.
    std::vector<double> when(s_end - si);
    {
      const slot* before = out.empty() ? nullptr : &out.back();  // before `out` grows
      const slot* after = p < pairs.size() ? &(*slots)[s_end] : nullptr;
      for (size_t q = si; q < s_end; ++q)
        when[q - si] = mapped_start((*slots)[q], rec, before, after, offset, rate);
    }
    std::vector<int> joined_to(k_end - ki, -1);
    size_t from = si;
    for (size_t k = ki; k < k_end; ++k) {
      const cluster& c = all[static_cast<size_t>(seq[k])];
      int pick = -1;
      double dist = SAME_PLACE_SECONDS;
      for (size_t q = from; q < s_end; ++q) {
        const slot& s = (*slots)[q];
        const double w = when[q - si];
        if (std::isnan(w)) continue;
        if (w - c.start > SAME_PLACE_SECONDS) break;
        if (s.keyed && c.keyed) continue;  // both read: they would have matched
        if (std::fabs(w - c.start) < dist) {
          dist = std::fabs(w - c.start);
          pick = static_cast<int>(q);
        }
      }
      if (pick >= 0) {
        joined_to[k - ki] = pick;
        from = static_cast<size_t>(pick) + 1;
      }
    }
    // A damaged piece that starts inside a block read whole in the other
    // recordings (this one lost that block's start) is a copy of a part
    // of it: neither a block of its own nor unplaced data.
    std::vector<bool> covered(k_end - ki, false);
    {
      auto inside = [](const slot& s, double w, const cluster& c) {
        if (!s.keyed || std::isnan(w)) return false;
        const double bs = s.byte_seconds > 0 ? s.byte_seconds : c.byte_seconds;
        return c.start > w && c.start < w + static_cast<double>(s.key.total()) * bs;
      };
      const slot* before = out.empty() ? nullptr : &out.back();
      for (size_t k = ki; k < k_end; ++k) {
        const cluster& c = all[static_cast<size_t>(seq[k])];
        if (c.keyed || joined_to[k - ki] >= 0) continue;
        bool in = before && before->start.count(rec) && inside(*before, before->start.at(rec), c);
        if (p < pairs.size())
          in = in || inside((*slots)[s_end], all[static_cast<size_t>(seq[k_end])].start, c);
        for (size_t q = si; q < s_end && !in; ++q) in = inside((*slots)[q], when[q - si], c);
        covered[k - ki] = in;
      }
    }
    size_t k = ki;
    for (size_t q = si; q < s_end; ++q) {
      // Blocks of this recording that come before slot q.
      for (; k < k_end; ++k) {
        if (joined_to[k - ki] >= 0) {
          if (static_cast<size_t>(joined_to[k - ki]) >= q) break;
          continue;
        }
        if (covered[k - ki]) continue;
        const double w = when[q - si];
        if (std::isnan(w) || all[static_cast<size_t>(seq[k])].start >= w) break;
        out.push_back(slot_of(all[static_cast<size_t>(seq[k])], seq[k]));
      }
      out.push_back((*slots)[q]);
      for (size_t kk = ki; kk < k_end; ++kk)
        if (joined_to[kk - ki] == static_cast<int>(q))
          add_to_slot(&out.back(), all[static_cast<size_t>(seq[kk])], seq[kk]);
    }
    for (; k < k_end; ++k)
      if (joined_to[k - ki] < 0 && !covered[k - ki])
        out.push_back(slot_of(all[static_cast<size_t>(seq[k])], seq[k]));
    if (p < pairs.size()) {
      out.push_back((*slots)[s_end]);
      add_to_slot(&out.back(), all[static_cast<size_t>(seq[k_end])], seq[k_end]);
      si = s_end + 1;
      ki = k_end + 1;
    }
  }
  *slots = std::move(out);
  return shared;
}

// A block as file grouping sees it: its header when its own CRC confirmed
// it, and where it stands.
struct position {
  bool known = false;
  tw_tape_header_t h;
  const slot* s = nullptr;
};

// Seconds a full block of this header takes, without its leader.
double block_seconds(const tw_tape_header_t& h, const slot& s) {
  return static_cast<double>(tw_tape_full_block_len(h.name.size())) * s.byte_seconds;
}

// Blocks like `h` the tape between the end of `a` (null: the recording's
// start) and the start of `b` could hold, in the first recording that
// holds both; NAN when none does.
double room_for(const slot* a, const slot& b, const tw_tape_header_t& h) {
  const double full = TW_TAPE_ROOM_SHARE * block_seconds(h, b);
  if (full <= 0) return NAN;
  for (const auto& [r, t] : b.start) {
    double from = 0;
    if (a) {
      auto e = a->end.find(r);
      if (e == a->end.end()) continue;
      from = e->second;
    }
    return (t - from) / full;
  }
  return NAN;
}

// The block layer's rule for files over the positions, the time between
// them taken from the recordings that hold both.
std::vector<tw_tape_file_run_t> group_runs(const std::vector<position>& pos,
                                           std::vector<size_t>* unplaced) {
  std::vector<tw_tape_file_block_t> seq(pos.size());
  for (size_t i = 0; i < pos.size(); ++i)
    seq[i] = {pos[i].known, pos[i].h.name, pos[i].h.load, pos[i].h.number, pos[i].h.last()};
  auto room = [&](size_t a, size_t b) {
    const tw_tape_header_t& h = pos[b].known ? pos[b].h : pos[a == SIZE_MAX ? b : a].h;
    return room_for(a == SIZE_MAX ? nullptr : pos[a].s, *pos[b].s, h);
  };
  std::vector<tw_tape_file_run_t> runs;
  tw_tape_group_runs(seq, room, &runs, unplaced);
  return runs;
}

}  // namespace

int tr_result::status() const {
  if (blocks.empty() && unplaced.empty() && stretches.empty()) return TR_EXIT_UNUSABLE;
  if (bad || missing || !unplaced.empty()) return TR_EXIT_INCOMPLETE;
  for (const tr_stretch& s : stretches)
    if (!s.sure) return TR_EXIT_INCOMPLETE;  // bytes of the tape not written
  return complete_files == static_cast<int>(files.size()) ? TR_EXIT_COMPLETE : TR_EXIT_INCOMPLETE;
}

namespace {

// The header the neighbours of a block imply that its own CRC did not
// confirm: where to look for its data, never a header to write as read.
bool implied_header(const tw_tape_file_run_t& f, size_t k, const std::vector<position>& pos,
                    const std::vector<tr_candidate>& cands, const std::vector<cluster>& all,
                    tw_tape_header_t* out) {
  const int number = f.members[k].second;
  const tw_tape_header_t* before = nullptr;
  const tw_tape_header_t* after = nullptr;
  for (size_t q = 0; q < f.members.size(); ++q) {
    const position& p = pos[f.members[q].first];
    if (!p.known) continue;
    if (q < k) before = &p.h;
    if (q > k && !after) after = &p.h;
  }
  const tw_tape_header_t* src = before ? before : after;
  if (!src) return false;
  tw_tape_header_t h = *src;
  h.number = static_cast<uint16_t>(number);
  const size_t hl = tw_tape_header_len(h.name.size());
  if (after) {
    h.flags = static_cast<uint8_t>(src->flags & ~TW_TAPE_FLAG_LAST);
    h.length = before ? before->length : TW_TAPE_DATA_MAX;
  } else {
    // The file's last block so far: the length as the passes measured it.
    size_t longest = 0;
    for (int ci : pos[f.members[k].first].s->clusters)
      for (int m : all[static_cast<size_t>(ci)].members) {
        const tr_candidate& cd = cands[static_cast<size_t>(m)];
        if (cd.offset >= 0)
          longest = std::max(longest, static_cast<size_t>(cd.offset) + cd.bytes.size());
      }
    if (longest < hl + 3) return false;
    h.length = static_cast<uint16_t>(std::min<size_t>(longest - hl - 2, TW_TAPE_DATA_MAX));
    h.flags = static_cast<uint8_t>(src->flags | TW_TAPE_FLAG_LAST);
  }
  h.header_len = hl;
  h.header_complete = true;
  h.header_ok = false;
  *out = h;
  return true;
}

}  // namespace

void tr_match(tr_result* r, bool repair) {
  std::vector<cluster> all;
  std::vector<std::vector<int>> seqs(r->recordings.size());
  for (size_t rec = 0; rec < r->recordings.size(); ++rec) {
    std::vector<cluster> cl;
    cluster_recording(r, static_cast<int>(rec), &cl);
    for (cluster& c : cl) {
      if (c.is_block || c.keyed) seqs[rec].push_back(static_cast<int>(all.size()));
      all.push_back(std::move(c));
    }
  }

  // The blocks of the tape: the first recording's, and every later one's
  // lined up with them.
  std::vector<slot> slots;
  r->foreign.clear();
  for (size_t rec = 0; rec < r->recordings.size(); ++rec) {
    const bool shared =
        !seqs[rec].empty() && merge_recording(&slots, all, seqs[rec], static_cast<int>(rec));
    if (!shared && rec > 0) r->foreign.push_back(static_cast<int>(rec));
  }

  // Files by the headers read good, to know what a damaged block's header
  // should be; then each block resolved, and the files again by the
  // headers their own CRCs confirm.
  std::vector<position> pos(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    pos[i].s = &slots[i];
    pos[i].known = slots[i].keyed;
    pos[i].h = slots[i].key;
  }
  std::vector<size_t> left_out;
  std::vector<tw_tape_file_run_t> runs = group_runs(pos, &left_out);
  std::vector<tw_tape_header_t> ctx(slots.size());
  std::vector<bool> has_ctx(slots.size(), false);
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i].keyed) {
      ctx[i] = slots[i].key;
      has_ctx[i] = true;
    }
  for (const tw_tape_file_run_t& f : runs)
    for (size_t k = 0; k < f.members.size(); ++k) {
      const size_t i = f.members[k].first;
      if (!has_ctx[i]) has_ctx[i] = implied_header(f, k, pos, r->candidates, all, &ctx[i]);
    }
  std::vector<tr_block> resolved;
  for (size_t i = 0; i < slots.size(); ++i) {
    std::vector<int> members;
    for (int ci : slots[i].clusters)
      members.insert(members.end(), all[static_cast<size_t>(ci)].members.begin(),
                     all[static_cast<size_t>(ci)].members.end());
    tr_block b = tr_resolve(r->candidates, members, has_ctx[i] ? &ctx[i] : nullptr, repair);
    pos[i].known = (b.state == tr_state::good || b.state == tr_state::repaired) &&
                   b.header_crc_ok && !b.header_from_context;
    pos[i].h = b.header;
    resolved.push_back(std::move(b));
  }
  left_out.clear();
  runs = group_runs(pos, &left_out);

  r->blocks.clear();
  r->files.clear();
  r->unplaced.clear();
  r->conflicts = 0;
  std::vector<bool> undecided(runs.size(), false);
  for (size_t fi = 0; fi < runs.size(); ++fi) {
    const tw_tape_file_run_t& rf = runs[fi];
    r->files.emplace_back();
    tr_file& f = r->files.back();
    f.name = pos[rf.first].h.name;
    f.load = pos[rf.first].h.load;
    f.exec = pos[rf.first].h.exec;
    f.last_known = rf.last_found;
    f.start_found = !rf.head_cut;
    int expect = rf.from_zero || rf.members.empty() ? 0 : rf.members[0].second;
    for (size_t k = 0; k < rf.members.size(); ++k) {
      const auto [i, number] = rf.members[k];
      if (k > 0 && !rf.gap_missing[k]) expect = number;
      for (; expect < number; ++expect) {
        tr_block m;
        m.keyed = true;
        m.state = tr_state::missing;
        m.header.name = f.name;
        m.header.number = static_cast<uint16_t>(expect);
        f.blocks.push_back(static_cast<int>(r->blocks.size()));
        r->blocks.push_back(std::move(m));
      }
      expect = number + 1;
      tr_block& b = resolved[i];
      b.keyed = true;
      if (!pos[i].known) {
        // Known by its place, even though unread.
        b.header.name = f.name;
        b.header.number = static_cast<uint16_t>(number);
      }
      b.conflict = b.rivals > 0;
      if (b.conflict) ++r->conflicts;
      if (b.rivals >= b.votes && b.rivals > 0) undecided[fi] = true;
      f.blocks.push_back(static_cast<int>(r->blocks.size()));
      r->blocks.push_back(std::move(b));
    }
  }
  std::sort(left_out.begin(), left_out.end());
  for (size_t i : left_out) r->unplaced.push_back({resolved[i].recording, resolved[i].time});

  r->good = r->repaired = r->bad = r->missing = r->complete_files = 0;
  for (size_t fi = 0; fi < r->files.size(); ++fi) {
    tr_file& f = r->files[fi];
    for (int bi : f.blocks) {
      switch (r->blocks[static_cast<size_t>(bi)].state) {
        case tr_state::good: ++f.good; break;
        case tr_state::repaired: ++f.repaired; break;
        case tr_state::bad: ++f.bad; break;
        case tr_state::missing: ++f.missing; break;
      }
    }
    f.complete = f.last_known && f.start_found && f.bad == 0 && f.missing == 0 && !undecided[fi];
    r->good += f.good;
    r->repaired += f.repaired;
    r->bad += f.bad;
    r->missing += f.missing;
    if (f.complete) ++r->complete_files;
  }
}
