// Arbitrary bytes as the loaded input file, through the decoding run:
// decoding, the analysis, values, and the FREXO, FREXOZ and CSW writers
// (into a private temporary directory, replaced on every input).
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "analysis/process_main.h"
#include "cli/cli.h"
#include "cli/settings.h"
#include "common/aligned.h"
#include "common/console.h"
#include "inspect/inspect.h"

namespace {

std::string make_dir() {
  // Prefer memory-backed storage: every input writes three files.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string tmpl = std::string(base) + "/tw-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) return tmpl;
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = make_dir();
  static const std::string frexo = dir + "/out.frexo";
  static const std::string frexoz = dir + "/out.frexoz";
  static const std::string csw = dir + "/out.csw";
  const char* args[] = {"tarnwick", "-q", "-!", "-t", frexo.c_str(), "-z", frexoz.c_str(), "-o", csw.c_str(),
#ifdef TW_FUZZ_SYNC
                        "-s", TW_FUZZ_SYNC,
#endif
                        "input.wav"};
  const int argc = static_cast<int>(sizeof args / sizeof args[0]);
  char** argv = const_cast<char**>(args);

  tw_console_capture_begin();
  tw_cli_t s{};
  if (tw_cli(&s, argc, argv) != 0) abort();
  // The loaded file as tw_read_file leaves it: one byte more, zero.
  s.input_data = static_cast<uint8_t*>(tw_alloc(size + 1));
  if (s.input_data == nullptr) abort();
  if (size) std::memcpy(s.input_data, data, size);
  s.input_data[size] = 0;
  s.input_len = static_cast<int64_t>(size);
  tw_process_main(&s, argc, argv);
  tw_inspect_close_all(&s.inspect);
  tw_cli_release(&s);
  tw_console_capture_end();
  return 0;
}
