#include "apps/tarnwick/program.h"

#include <cstring>

#include "apps/tarnwick/command_line.h"
#include "apps/tarnwick/paths.h"
#include "apps/tarnwick/writable.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/version.h"
#include "run/process_main.h"

namespace {

void free_args(char** args, int count) {
  for (int i = 0; i < count; ++i) tw_free(args[i]);
  tw_free(args);
}

}  // namespace

int tw_run(int argc, char** argv) {
  // What users of other programs type first: the help text or the name and
  // version, with success as the status ("-h" keeps its own, 14).
  if (argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], "--version") == 0) {
    tw_printf("%s (%s)\n", TW_VERSION_TEXT, TW_RELEASE_DATE);
    tw_flush();
    return TW_OK;
  }
  if (argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], "--help") == 0) {
    tw_printf("\n%s, by 'Vellamorne' -- %s.\n\n", TW_VERSION_TEXT, TW_RELEASE_DATE);
    tw_print_usage(argv[0] != nullptr ? argv[0] : "tarnwick");
    tw_flush();
    return TW_OK;
  }

  // The arguments arrive as UTF-8 bytes already; the run owns copies.
  char** args = tw_alloc_array<char*>(argc > 0 ? static_cast<size_t>(argc) : 0);
  if (args == nullptr) {
    tw_printf("E: Out of memory copying command-line arguments.\n");
    tw_flush();
    return TW_E_OOM;
  }
  for (int i = 0; i < argc; ++i) {
    args[i] = tw_strdup(argv[i]);
    if (args[i] == nullptr) {
      tw_printf("E: Out of memory copying command-line arguments.\n");
      free_args(args, i);
      tw_flush();
      return TW_E_OOM;
    }
  }

  tw_cli_t settings{};
  tw_printf("\n%s, by 'Vellamorne' -- %s.\n\n", TW_VERSION_TEXT, TW_RELEASE_DATE);

  int rc = tw_cli(&settings, argc, args);
  if (rc == TW_OK) {
    // Parsed and completed: from here on the settings are only read.
    const tw_cli_t* options = &settings;
    tw_cli_report(options);
    rc = tw_check_output_paths(options);
    if (rc == TW_OK) rc = tw_check_outputs_writable(options);
    if (rc == TW_OK) rc = tw_process_main(options, argc, args);
  }

  free_args(args, argc);
  tw_cli_release(&settings);

  if (rc == TW_OK) {
    tw_printf("OK.\n");
  } else if (rc != TW_E_CLI) {
    tw_printf("E: Error code #%d.\n", rc);
  }
  tw_flush();
  return rc;
}
