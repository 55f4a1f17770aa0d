// Arbitrary argument vectors through the option parser, the settings
// report and the pre-run path checks (which only look at paths). The
// input is split on NUL bytes; argument 0 is the program path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/settings.h"
#include "common/aligned.h"
#include "common/console.h"
#include "files/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts{"tarnwick"};
  if (size > 0) {
    parts.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        parts.emplace_back();
      } else {
        parts.back().push_back(static_cast<char>(data[i]));
      }
    }
  }
  std::vector<char*> argv;
  for (std::string& p : parts) argv.push_back(p.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(parts.size());

  tw_console_capture_begin();
  tw_cli_t s{};
  int rc = tw_cli(&s, argc, argv.data());
  if (rc == 0) {
    tw_cli_report(&s);
    tw_check_output_paths(&s);
  }
  tw_cli_release(&s);
  tw_console_capture_end();
  return 0;
}
