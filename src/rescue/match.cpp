#include "rescue/match.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "rescue/repair.h"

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
  double start = 0;
  std::vector<int> members;
  bool keyed = false;         // by a good header
  bool from_context = false;  // by its neighbours
  tr_header key;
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
  const tr_header* last_good = nullptr;  // the latest block read with a good header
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
                 pc.bytes[0] == TR_SYNC_BYTE && pc.header.name == last_good->name &&
                 !(last_good->flags & TR_FLAG_LAST))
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
    const tr_header* best = nullptr;
    std::set<int> long_passes;
    for (int m : c.members) {
      tr_candidate& cd = cands[static_cast<size_t>(m)];
      cd.offset =
          at_start(m) ? 0 : static_cast<int>(std::lround((cd.start - ref) / (bs > 0 ? bs : 1)));
      if (cd.offset != 0) cd.header = tr_header{};
      if (cd.offset == 0 && cd.bytes[0] == TR_SYNC_BYTE && cd.bytes.size() >= BLOCK_BYTES_MIN)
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
    out->push_back(std::move(c));
  }
}

// The header a damaged block's neighbours imply: the next number after the
// previous block of its file, or the one before the next block's.
void infer_from_context(std::vector<cluster>* cl, const std::vector<tr_candidate>& cands) {
  const size_t n = cl->size();
  for (size_t i = 0; i < n; ++i) {
    cluster& c = (*cl)[i];
    if (c.keyed || !c.is_block) continue;
    int j = static_cast<int>(i) - 1, k = static_cast<int>(i) + 1;
    while (j >= 0 && !(*cl)[static_cast<size_t>(j)].keyed) --j;
    while (k < static_cast<int>(n) && !(*cl)[static_cast<size_t>(k)].keyed) ++k;
    const tr_header* prev = j >= 0 ? &(*cl)[static_cast<size_t>(j)].key : nullptr;
    const tr_header* next = k < static_cast<int>(n) ? &(*cl)[static_cast<size_t>(k)].key : nullptr;
    bool from_prev =
        prev && !(prev->flags & TR_FLAG_LAST) && prev->number + (static_cast<int>(i) - j) <= 0xFFFF;
    bool from_next = next && next->number >= k - static_cast<int>(i);
    tr_header h;
    if (from_prev && from_next) {
      // Within one file both must agree; between two files it is unclear
      // whose block it is.
      if (prev->name != next->name ||
          prev->number + (static_cast<int>(i) - j) != next->number - (k - static_cast<int>(i)))
        continue;
    }
    if (!from_prev && !from_next) continue;
    const tr_header& src = from_prev ? *prev : *next;
    h = src;
    h.number = static_cast<uint16_t>(from_prev ? prev->number + (static_cast<int>(i) - j)
                                               : next->number - (k - static_cast<int>(i)));
    const bool more_follow = next && next->name == src.name && next->number > h.number;
    if (more_follow) {
      h.flags = static_cast<uint8_t>(src.flags & ~TR_FLAG_LAST);
      h.length = (from_prev && !(prev->flags & TR_FLAG_LAST)) ? prev->length : TR_BLOCK_MAX;
    } else {
      // Its file's last block: the length as the passes measured it.
      size_t longest = 0;
      for (int m : c.members) {
        const tr_candidate& cd = cands[static_cast<size_t>(m)];
        if (cd.offset >= 0)
          longest = std::max(longest, static_cast<size_t>(cd.offset) + cd.bytes.size());
      }
      const size_t hl = 1 + h.name.size() + 1 + TR_FIELDS_LEN + 2;
      if (longest < hl + 3) continue;
      h.length = static_cast<uint16_t>(std::min<size_t>(longest - hl - 2, TR_BLOCK_MAX));
      h.flags = static_cast<uint8_t>(src.flags | TR_FLAG_LAST);
    }
    h.header_len = 1 + h.name.size() + 1 + TR_FIELDS_LEN + 2;
    h.header_complete = true;
    c.key = h;
    c.from_context = true;
  }
}

struct slot {
  std::vector<int> clusters;
  bool keyed = false;
  bool ctx_real = false;  // the header of a good copy somewhere
  tr_header ctx;
};

}  // namespace

int tr_result::status() const {
  if (blocks.empty()) return TR_EXIT_UNUSABLE;
  if (bad || missing) return TR_EXIT_INCOMPLETE;
  return complete_files == static_cast<int>(files.size()) ? TR_EXIT_COMPLETE : TR_EXIT_INCOMPLETE;
}

void tr_match(tr_result* r, bool repair) {
  std::vector<cluster> all;
  for (size_t rec = 0; rec < r->recordings.size(); ++rec) {
    std::vector<cluster> cl;
    cluster_recording(r, static_cast<int>(rec), &cl);
    infer_from_context(&cl, r->candidates);
    all.insert(all.end(), std::make_move_iterator(cl.begin()), std::make_move_iterator(cl.end()));
  }

  // Slots: one per block of the tape.
  std::vector<slot> slots;
  std::map<block_key, size_t> by_key;
  std::vector<int> slot_of(all.size(), -1);
  for (size_t i = 0; i < all.size(); ++i) {
    cluster& c = all[i];
    if (!c.is_block && !c.keyed) continue;
    if (c.keyed || c.from_context) {
      block_key k{c.key.name, c.key.number};
      auto it = by_key.find(k);
      if (it == by_key.end()) {
        it = by_key.emplace(k, slots.size()).first;
        slots.emplace_back();
        slots.back().keyed = true;
      }
      slot& s = slots[it->second];
      if (c.keyed && !s.ctx_real) {
        s.ctx = c.key;
        s.ctx_real = true;
      } else if (!s.ctx_real && s.clusters.empty()) {
        s.ctx = c.key;
      }
      s.clusters.push_back(static_cast<int>(i));
      slot_of[i] = static_cast<int>(it->second);
    } else {
      slot_of[i] = static_cast<int>(slots.size());
      slots.emplace_back();
      slots.back().clusters.push_back(static_cast<int>(i));
    }
  }

  // Tape order: the first recording's, with blocks only later recordings
  // hold placed after the block they follow there.
  std::vector<int> order;
  std::vector<bool> placed(slots.size(), false);
  for (size_t rec = 0; rec < r->recordings.size(); ++rec) {
    int after = -1;  // position in `order`
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].recording != static_cast<int>(rec) || slot_of[i] < 0) continue;
      int s = slot_of[i];
      if (placed[static_cast<size_t>(s)]) {
        after = static_cast<int>(std::find(order.begin(), order.end(), s) - order.begin());
        continue;
      }
      order.insert(order.begin() + (after + 1), s);
      placed[static_cast<size_t>(s)] = true;
      ++after;
    }
  }

  std::vector<tr_block> resolved;
  for (int si : order) {
    const slot& s = slots[static_cast<size_t>(si)];
    std::vector<int> members;
    for (int ci : s.clusters)
      members.insert(members.end(), all[static_cast<size_t>(ci)].members.begin(),
                     all[static_cast<size_t>(ci)].members.end());
    tr_block b = tr_resolve(r->candidates, members, s.keyed ? &s.ctx : nullptr, repair);
    b.keyed = s.keyed || b.state == tr_state::good || b.state == tr_state::repaired;
    if (s.keyed && b.state == tr_state::bad) {
      // Known by its neighbours or another recording, even though unread.
      b.header.name = s.ctx.name;
      b.header.number = s.ctx.number;
    }
    resolved.push_back(std::move(b));
  }

  // Files: a new one at a new name, at a number that does not rise, or
  // after a last block.
  r->blocks.clear();
  r->files.clear();
  int open = -1;
  uint16_t last_number = 0;
  auto close_file = [&] {
    if (open < 0) return;
    tr_file& f = r->files[static_cast<size_t>(open)];
    // Missing numbers below the highest seen, or below the last block.
    std::set<uint16_t> have;
    for (int bi : f.blocks)
      if (r->blocks[static_cast<size_t>(bi)].keyed)
        have.insert(r->blocks[static_cast<size_t>(bi)].header.number);
    uint32_t top = have.empty() ? 0 : *have.rbegin();
    for (uint32_t n = 0; n <= top; ++n) {
      if (have.count(static_cast<uint16_t>(n))) continue;
      tr_block m;
      m.keyed = true;
      m.state = tr_state::missing;
      m.header.name = f.name;
      m.header.number = static_cast<uint16_t>(n);
      f.blocks.push_back(static_cast<int>(r->blocks.size()));
      r->blocks.push_back(std::move(m));
    }
    std::stable_sort(f.blocks.begin(), f.blocks.end(), [&](int a, int b) {
      return r->blocks[static_cast<size_t>(a)].header.number <
             r->blocks[static_cast<size_t>(b)].header.number;
    });
  };
  for (tr_block& b : resolved) {
    const bool whole = b.state == tr_state::good || b.state == tr_state::repaired;
    bool fresh = open < 0;
    if (!fresh && b.keyed) {
      const tr_file& f = r->files[static_cast<size_t>(open)];
      fresh = b.header.name != f.name || b.header.number <= last_number || f.last_known;
    }
    if (fresh && b.keyed) {
      close_file();
      r->files.emplace_back();
      r->files.back().name = b.header.name;
      open = static_cast<int>(r->files.size() - 1);
    } else if (fresh) {
      close_file();
      r->files.emplace_back();
      open = static_cast<int>(r->files.size() - 1);
    }
    tr_file& f = r->files[static_cast<size_t>(open)];
    if (b.keyed) last_number = b.header.number;
    if (whole) {
      if (f.blocks.empty() || f.name.empty()) f.name = b.header.name;
      if (!f.load && !f.exec) {
        f.load = b.header.load;
        f.exec = b.header.exec;
      }
      if (b.header.flags & TR_FLAG_LAST) f.last_known = true;
    }
    f.blocks.push_back(static_cast<int>(r->blocks.size()));
    r->blocks.push_back(std::move(b));
  }
  close_file();

  r->good = r->repaired = r->bad = r->missing = r->complete_files = 0;
  for (tr_file& f : r->files) {
    for (int bi : f.blocks) {
      switch (r->blocks[static_cast<size_t>(bi)].state) {
        case tr_state::good: ++f.good; break;
        case tr_state::repaired: ++f.repaired; break;
        case tr_state::bad: ++f.bad; break;
        case tr_state::missing: ++f.missing; break;
      }
    }
    f.complete = f.last_known && f.bad == 0 && f.missing == 0;
    r->good += f.good;
    r->repaired += f.repaired;
    r->bad += f.bad;
    r->missing += f.missing;
    if (f.complete) ++r->complete_files;
  }
}
