// The writability check that runs before the decode, so that an output
// in a read-only or missing folder fails in milliseconds rather than after
// the whole analysis.
#include "apps/tarnwick/writable.h"

#include "apps/tarnwick/inspect_paths.h"

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "files/safe_write.h"
#include "output/outputs.h"
#include "records/settings.h"

namespace {

void print_cannot_open(const char* name) {
  if (tw_utf8_valid(name)) tw_printf("E: Could not open file \"%s\".\n", name);
}

}  // namespace

int tw_check_outputs_writable(const tw_cli_t* s) {
  int rc = tw_for_each_inspect_path(s, [](char* path) {
    tw_block<char> owned(path);
    if (tw_safe_check_writable(path) == TW_OK) return TW_OK;
    print_cannot_open(path);
    tw_printf("E: Could not open inspect file for writing: %s\n", path);
    return TW_E_CREATE;
  });
  if (rc != TW_OK) return rc;
  for (const tw_output_t& o : tw_outputs) {
    const char* name = s->*o.field;
    if (name == nullptr || tw_safe_check_writable(name) == TW_OK) continue;
    print_cannot_open(name);
    tw_printf("E: Could not open file for writing: \"%s\"\n", name);
    return TW_E_CREATE;
  }
  return TW_OK;
}
