#include "tape/files.h"

#include <algorithm>
#include <set>

namespace {

void add_missing(tw_tape_file_t* f, uint32_t from, uint32_t to) {
  if (from > to) return;
  f->missing.emplace_back(static_cast<uint16_t>(from), static_cast<uint16_t>(to));
  f->missing_count += static_cast<int64_t>(to - from + 1);
}

// A damaged header's number cannot be trusted; within its file it takes the
// place after the last good header before it, or before the next one.
void infer_slots(tw_tape_blocks_t* d, const tw_tape_file_t& f) {
  const size_t n = f.blocks.size();
  std::vector<int64_t> slot(n, -1);
  int64_t prev = -1;
  for (size_t k = 0; k < n; ++k) {
    const tw_tape_block_t& b = d->blocks[static_cast<size_t>(f.blocks[k])];
    if (b.header_ok) {
      prev = slot[k] = b.number;
    } else if (prev >= 0) {
      slot[k] = ++prev;
    }
  }
  int64_t next = -1;
  for (size_t k = n; k-- > 0;) {
    const tw_tape_block_t& b = d->blocks[static_cast<size_t>(f.blocks[k])];
    if (b.header_ok) {
      next = b.number;
    } else if (slot[k] < 0 && next > 0) {
      slot[k] = --next;
    }
  }
  for (size_t k = 0; k < n; ++k) {
    tw_tape_block_t& b = d->blocks[static_cast<size_t>(f.blocks[k])];
    b.slot = slot[k] >= 0 && slot[k] <= 0xFFFF ? static_cast<uint16_t>(slot[k]) : b.number;
  }
}

void summarise(tw_tape_blocks_t* d, tw_tape_file_t* f) {
  infer_slots(d, *f);
  std::set<uint16_t> good, seen;
  bool all_good = true;
  for (int bi : f->blocks) {
    const tw_tape_block_t& b = d->blocks[static_cast<size_t>(bi)];
    seen.insert(b.slot);
    if (b.good()) {
      good.insert(b.slot);
      f->bytes += b.length;
    } else {
      all_good = false;
    }
  }
  for (uint16_t n : seen)
    if (!good.count(n)) f->bad.push_back(n);
  if (f->any_good_header) {
    uint32_t top = f->last_found ? f->last_number : f->max_number;
    uint32_t next = 0;
    for (uint16_t n : seen) {  // ascending
      if (n > top) break;
      if (n > next) add_missing(f, next, static_cast<uint32_t>(n) - 1);
      next = static_cast<uint32_t>(n) + 1;
    }
    if (next <= top) add_missing(f, next, top);
  }
  f->complete = all_good && f->last_found && f->missing_count == 0;
}

}  // namespace

void tw_tape_group_files(tw_tape_blocks_t* d) {
  d->files.clear();
  int open = -1;
  for (size_t i = 0; i < d->blocks.size(); ++i) {
    tw_tape_block_t& b = d->blocks[i];
    bool fresh = open < 0 || d->files[static_cast<size_t>(open)].last_found;
    if (!fresh && b.header_ok) {
      const tw_tape_file_t& f = d->files[static_cast<size_t>(open)];
      fresh = b.name != f.name || (f.any_good_header && b.number <= f.max_number);
    }
    if (fresh) {
      d->files.emplace_back();
      d->files.back().name = b.name;
      open = static_cast<int>(d->files.size() - 1);
    }
    tw_tape_file_t& f = d->files[static_cast<size_t>(open)];
    b.file = open;
    f.blocks.push_back(static_cast<int>(i));
    if (!b.header_ok) continue;
    if (!f.any_good_header) {
      f.name = b.name;
      f.load = b.load;
      f.exec = b.exec;
    }
    f.any_good_header = true;
    f.max_number = std::max(f.max_number, b.number);
    if (b.last()) {
      f.last_found = true;
      f.last_number = b.number;
    }
  }
  d->good_blocks = d->bad_blocks = 0;
  d->missing_blocks = 0;
  d->complete_files = 0;
  for (tw_tape_file_t& f : d->files) {
    summarise(d, &f);
    d->missing_blocks += f.missing_count;
    if (f.complete) ++d->complete_files;
  }
  for (const tw_tape_block_t& b : d->blocks) (b.good() ? d->good_blocks : d->bad_blocks)++;
}

int tw_tape_blocks_status(const tw_tape_blocks_t& d) {
  if (d.blocks.empty() || d.bad_blocks > 0 || d.missing_blocks > 0) return 1;
  return d.complete_files == static_cast<int>(d.files.size()) ? 0 : 1;
}
