// Stand-in until the decoding run is in place.
#include "analysis/process_main.h"

#include "common/codes.h"
#include "common/console.h"

int tw_process_main(tw_cli_t*, int, char**) {
  tw_printf("E: Decoding is not available in this build yet.\n");
  return TW_E_BUG;
}
