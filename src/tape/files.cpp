#include "tape/files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

namespace {

// Blocks more than a file's numbers account for that the time between two
// of its blocks may hold before they count as two saves: a generous
// leader between blocks must not split a file.
constexpr int EXCESS_BLOCKS = 3;

}  // namespace

void tw_tape_group_runs(const std::vector<tw_tape_file_block_t>& seq, const tw_tape_room_fn& room,
                        std::vector<tw_tape_file_run_t>* runs, std::vector<size_t>* unplaced) {
  runs->clear();
  std::vector<size_t> pending;  // unknown headers since the last known one
  auto open = [&]() -> tw_tape_file_run_t* {
    return runs->empty() || runs->back().last_found ? nullptr : &runs->back();
  };
  auto place_after = [&](tw_tape_file_run_t* f) {
    for (size_t p : pending) {
      f->members.emplace_back(p, ++f->top);
      f->gap_missing.push_back(true);
    }
    pending.clear();
  };
  auto leave_out = [&] {
    unplaced->insert(unplaced->end(), pending.begin(), pending.end());
    pending.clear();
  };
  for (size_t i = 0; i < seq.size(); ++i) {
    const tw_tape_file_block_t& b = seq[i];
    if (!b.known) {
      pending.push_back(i);
      continue;
    }
    tw_tape_file_run_t* f = open();
    const int n = b.number;
    bool same_run = f && b.name == seq[f->first].name && b.load == seq[f->first].load && n > f->top;
    const int between = same_run ? n - f->top - 1 : 0;
    const double held = same_run ? room(f->last_known, i) : NAN;
    if (held >= between + EXCESS_BLOCKS) same_run = false;
    bool gap_missing = true;
    if (same_run) {
      gap_missing = !(held < between);
      if (between >= static_cast<int>(pending.size()))
        place_after(f);
      else
        leave_out();  // more pieces than places: none can be told apart
    } else {
      tw_tape_file_run_t nf;
      nf.first = i;
      // Pieces before a new file: the end of an open file when the new one
      // starts at 0, the start of the new one after a closed file.
      if (f && n == 0) {
        place_after(f);
      } else if (!f && !pending.empty() && n > 0) {
        // The pieces right before its first known block, each closer to the
        // next than the stretch that would part two saves (or with no
        // timing to tell), are its blocks before that one; pieces further
        // off belong to nothing that can be told.
        size_t take = 0, next = i;
        while (take < pending.size() && take < static_cast<size_t>(n)) {
          const size_t q = pending[pending.size() - 1 - take];
          if (room(q, next) >= EXCESS_BLOCKS) break;
          next = q;
          ++take;
        }
        std::vector<size_t> near(pending.end() - static_cast<std::ptrdiff_t>(take), pending.end());
        pending.resize(pending.size() - take);
        leave_out();
        int k = n - static_cast<int>(near.size());
        for (size_t q : near) {
          nf.members.emplace_back(q, k++);
          nf.gap_missing.push_back(true);
        }
      } else {
        leave_out();
      }
      // Blocks before the first found are missing only where the tape had
      // room for them: from the last block whose header is known (pieces
      // left out may be these very blocks), or the recording's start.
      const int lead = nf.members.empty() ? n : nf.members[0].second;
      const size_t at = nf.members.empty() ? i : nf.members[0].first;
      size_t before = SIZE_MAX;
      for (size_t q = at; q-- > 0;)
        if (seq[q].known) {
          before = q;
          break;
        }
      nf.from_zero = lead <= 0 || !(room(before, at) < lead);
      nf.head_cut = before == SIZE_MAX && !nf.from_zero;
      runs->push_back(std::move(nf));
      f = &runs->back();
    }
    f->members.emplace_back(i, n);
    f->gap_missing.push_back(gap_missing);
    f->top = n;
    f->last_known = i;
    if (b.last) f->last_found = true;
  }
  if (tw_tape_file_run_t* f = open())
    place_after(f);
  else
    leave_out();
  // The machine's own loader takes a file's blocks only in sequence, so
  // skipped numbers without room for them mean blocks lost with their
  // time (the recorder paused), unless the whole file steps by one stride
  // of its own, as a loader that numbers its blocks so does. A loader's
  // stride is long (255 is seen); a short one is what a tool that drops
  // bad blocks leaves behind, so it counts as missing blocks.
  constexpr int kLoaderStride = 16;
  for (tw_tape_file_run_t& f : *runs) {
    int stride = 0;
    bool regular = f.members.size() >= 3;
    for (size_t k = 1; k < f.members.size() && regular; ++k) {
      const int step = f.members[k].second - f.members[k - 1].second;
      if (k == 1) stride = step;
      regular = step == stride && step >= kLoaderStride;
    }
    if (regular) continue;
    for (size_t k = 1; k < f.members.size(); ++k) f.gap_missing[k] = true;
  }
}

namespace {

void add_missing(tw_tape_file_t* f, uint32_t from, uint32_t to) {
  if (from > to) return;
  f->missing.emplace_back(static_cast<uint16_t>(from), static_cast<uint16_t>(to));
  f->missing_count += static_cast<int64_t>(to - from + 1);
}

// Samples a full block like b takes: its bytes as received set the pace.
double full_block_samples(const tw_tape_block_t& b) {
  if (b.events.empty() || b.end <= b.start) return 0;
  const double per_byte = (b.end - b.start) / static_cast<double>(b.events.size());
  return static_cast<double>(tw_tape_full_block_len(b.name.size())) * per_byte;
}

}  // namespace

void tw_tape_group_files(tw_tape_blocks_t* d) {
  d->files.clear();
  std::vector<tw_tape_file_block_t> seq(d->blocks.size());
  for (size_t i = 0; i < d->blocks.size(); ++i) {
    const tw_tape_block_t& b = d->blocks[i];
    seq[i] = {b.header_ok, b.name, b.load, b.number, b.last()};
  }
  auto room = [&](size_t a, size_t bi) {
    const tw_tape_block_t& b = d->blocks[bi];
    const double full = full_block_samples(b);
    if (full <= 0) return static_cast<double>(NAN);  // no timing to go by
    const double from = a == SIZE_MAX ? 0.0 : d->blocks[a].end;
    return (b.start - from) / (TW_TAPE_ROOM_SHARE * full);
  };
  std::vector<tw_tape_file_run_t> runs;
  std::vector<size_t> unplaced;
  tw_tape_group_runs(seq, room, &runs, &unplaced);
  for (size_t i : unplaced) {
    d->blocks[i].file = -1;
    d->blocks[i].slot = d->blocks[i].number;
  }
  for (const tw_tape_file_run_t& r : runs) {
    d->files.emplace_back();
    tw_tape_file_t& f = d->files.back();
    const int fi = static_cast<int>(d->files.size() - 1);
    const tw_tape_block_t& first = d->blocks[r.first];
    f.name = first.name;
    f.load = first.load;
    f.exec = first.exec;
    f.any_good_header = true;
    f.last_found = r.last_found;
    bool all_good = true;
    std::set<uint16_t> good, seen;
    // A file the recording begins inside lists what it lacks from 0.
    uint32_t next = r.from_zero || r.head_cut ? 0 : static_cast<uint32_t>(r.members[0].second);
    for (size_t k = 0; k < r.members.size(); ++k) {
      auto [bi, number] = r.members[k];
      tw_tape_block_t& b = d->blocks[bi];
      b.file = fi;
      b.slot = static_cast<uint16_t>(number);
      f.blocks.push_back(static_cast<int>(bi));
      if (b.header_ok) {
        f.max_number = std::max(f.max_number, b.number);
        if (b.last()) f.last_number = b.number;
      }
      seen.insert(b.slot);
      if (b.good()) {
        good.insert(b.slot);
        f.bytes += b.length;
      } else {
        all_good = false;
      }
      const auto n = static_cast<uint32_t>(number);
      if (k > 0 && !r.gap_missing[k]) next = n;
      if (n > next) add_missing(&f, next, n - 1);
      next = n + 1;
    }
    for (uint16_t n : seen)
      if (!good.count(n)) f.bad.push_back(n);
    f.complete = all_good && f.last_found && f.missing_count == 0 && !r.head_cut;
  }
  d->good_blocks = d->bad_blocks = 0;
  d->missing_blocks = 0;
  d->complete_files = 0;
  for (const tw_tape_file_t& f : d->files) {
    d->missing_blocks += f.missing_count;
    if (f.complete) ++d->complete_files;
  }
  for (const tw_tape_block_t& b : d->blocks) (b.good() ? d->good_blocks : d->bad_blocks)++;
}

int tw_tape_blocks_status(const tw_tape_blocks_t& d) {
  if (d.blocks.empty() || d.bad_blocks > 0 || d.missing_blocks > 0) return 1;
  return d.complete_files == static_cast<int>(d.files.size()) ? 0 : 1;
}
