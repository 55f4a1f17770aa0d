// Another program's file that takes a name right before the write path's
// final rename, as one might between a run's checks and its end.
#pragma once

#include <string>
#include <utility>

#include "files/safe_write.h"
#include "support/tree.h"

// The first name about to be renamed that contains `part` gets `bytes`,
// once; `took` is that name as the write path had it.
struct tw_test_intruder {
  std::string part, bytes = "theirs", took;

  explicit tw_test_intruder(std::string name_part) : part(std::move(name_part)) {}

  static void arrive(const char* target, void* user) {
    auto* in = static_cast<tw_test_intruder*>(user);
    if (!in->took.empty() || std::string(target).find(in->part) == std::string::npos) return;
    in->took = target;
    tw_test_write(target, in->bytes);
  }
  // Seams that let it in; `no_rename_flag` as in tw_safe_seams_t.
  tw_safe_seams_t seams(bool no_rename_flag = false) { return {arrive, this, no_rename_flag}; }
};
