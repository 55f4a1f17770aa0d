// Arbitrary bytes as the loaded input file, through the decoding run:
// decoding, the analysis, values, and the FREXO, FREXOZ and CSW writers
// (into a private temporary directory, replaced on every input). The sync
// method is the target's; its last byte picks further options.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/tarnwick/command_line.h"
#include "common/aligned.h"
#include "common/console.h"
#include "records/settings.h"
#include "run/process_main.h"

namespace {

// Every code a run may end with.
bool documented_code(int rc) {
  return (rc >= 0 && rc <= 18 && rc != 1) || (rc >= 20 && rc <= 31) || rc == 33 || rc == 34 ||
         rc == 36 || rc == 37;
}

bool non_empty_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  const bool some = std::fgetc(f) != EOF;
  std::fclose(f);
  return some;
}

// The last byte of the input (a sample, as a rule) also picks options, so
// that the conditioning, error-correction, phase and odd-run paths are
// fuzzed too; every combination is one the parser accepts.
void add_options(uint8_t b, std::vector<const char*>* a) {
  static const char* const ec[8] = {nullptr, "singleton", "confidence", "zero",
                                    "one",   "early",     "late",       nullptr};
  if (b & 1) a->push_back("-f");
  if (b & 2) a->push_back("-n");
  const int e = (b >> 2) & 7;
  if (ec[e]) a->insert(a->end(), {"-e", ec[e]});
  const int p = b >> 6;
#ifdef TW_FUZZ_SYNC
  static const char* const scheme[4] = {"auto", "block", "90", "a"};
  a->insert(a->end(), {"-s", TW_FUZZ_SYNC, "-p", scheme[p]});
  if (e == 7) a->insert(a->end(), {"--force-shift", "-1"});
  const bool walk = std::strcmp(TW_FUZZ_SYNC, "walk") == 0;
  if (b & 32) {
    if (!walk) {
      a->push_back("--no-default-odd-fix");
    } else if (p < 2) {
      a->insert(a->end(), {"--phase-det", "pll"});
    } else {
      a->push_back("-v");
    }
  }
#else
  if (b & 32) a->push_back("--no-default-odd-fix");
  if (p == 1) a->insert(a->end(), {"--scale-hf-pwr", "2.0"});
  if (p == 2) a->insert(a->end(), {"--hush-thresh", "0"});
  if (p == 3) a->insert(a->end(), {"--hush-thresh", "100"});
#endif
}

std::string g_dir;

void remove_dir() {
  for (const char* f : {"/out.frexo", "/out.frexoz", "/out.csw"}) unlink((g_dir + f).c_str());
  rmdir(g_dir.c_str());
}

std::string make_dir() {
  // Prefer memory-backed storage: every input writes three files.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string tmpl = std::string(base) + "/tw-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      g_dir = tmpl;
      std::atexit(remove_dir);
      return tmpl;
    }
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = make_dir();
  static const std::string frexo = dir + "/out.frexo";
  static const std::string frexoz = dir + "/out.frexoz";
  static const std::string csw = dir + "/out.csw";
  std::vector<const char*> args = {"tarnwick", "-q",           "-!", "-t",       frexo.c_str(),
                                   "-z",       frexoz.c_str(), "-o", csw.c_str()};
  add_options(size ? data[size - 1] : 0, &args);
  args.push_back("input.wav");
  const int argc = static_cast<int>(args.size());
  char** argv = const_cast<char**>(args.data());

  for (const std::string* p : {&frexo, &frexoz, &csw}) unlink(p->c_str());
  const long long live = tw_alloc_live();

  tw_console_capture_begin();
  tw_cli_t s{};
  if (tw_cli(&s, argc, argv) != 0) abort();
  // The loaded file as tw_read_file leaves it: one byte more, zero.
  auto* input = static_cast<uint8_t*>(tw_alloc(size + 1));
  if (input == nullptr) abort();
  if (size) std::memcpy(input, data, size);
  input[size] = 0;
  const int rc = tw_process_loaded(&s, input, static_cast<int64_t>(size), argc, argv);
  tw_cli_release(&s);
  const std::string out = tw_console_capture_end();

  // Triage: TW_FUZZ_SHOW=1 prints every run's code and console text.
  static const bool show = std::getenv("TW_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "code %d\n%s", rc, out.c_str());

  // Beyond the sanitizers: an undocumented code, an internal consistency
  // failure (code 5: the program caught itself out), a success without its
  // outputs, or a block never given back is a finding too.
  if (!documented_code(rc) || rc == 5 || tw_alloc_live() != live ||
      (rc == 0 && !(non_empty_file(frexo) && non_empty_file(frexoz) && non_empty_file(csw)))) {
    std::fprintf(stderr, "run ended with code %d, %lld blocks not freed\n%s", rc,
                 tw_alloc_live() - live, out.c_str());
    abort();
  }
  return 0;
}
