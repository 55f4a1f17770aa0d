// Arbitrary bytes as a recording, through the whole rescue: input,
// resampling, passes, matching, repair and every output (into a private
// temporary directory, emptied after every input). The last byte picks
// the passes and options. The exit status must be one of the three.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/tarnwick-rescue/program.h"
#include "common/console.h"

namespace {

std::string g_dir;

void remove_dir() {
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/tw_fuzz_rescue.XXXXXX";
    if (!mkdtemp(tmpl)) return 0;
    g_dir = tmpl;
    std::atexit(remove_dir);
  }
  const std::string in = g_dir + "/in.wav";
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  const uint8_t b = size ? data[size - 1] : 0;
  static const char* const passes[4] = {"freq", "demod", "walk", "pll,freq-f"};
  std::vector<std::string> args = {"tarnwick-rescue", in,           "-o",     g_dir + "/out",
                                   "--force",         "--quiet",    "--jobs", "2",
                                   "--passes",        passes[b & 3]};
  if (b & 4) args.push_back("--no-repair");
  if (b & 8) args.push_back("--keep-bad");
  if (b & 16) args.push_back("--frexo");
  if (b & 32) args.push_back("--json");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::string out, err;
  tw_console_thread_sink(&out, &err);
  const int rc = tr_main(static_cast<int>(argv.size()), argv.data());
  tw_console_thread_sink(nullptr);
  if (rc < 0 || rc > 2) {
    std::fprintf(stderr, "exit status %d\n%s%s", rc, out.c_str(), err.c_str());
    __builtin_trap();
  }
  for (const auto& e : std::filesystem::directory_iterator(g_dir))
    if (e.path().filename() != "in.wav") std::filesystem::remove(e.path());
  return 0;
}
