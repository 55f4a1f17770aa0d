// Arbitrary command lines of tarnwick-blocks and tarnwick-rescue, run
// whole inside a private temporary directory. The first input byte picks
// the program (even: tarnwick-blocks, odd: tarnwick-rescue); the rest is
// split on NUL bytes into the arguments after argument 0. A '/' becomes
// '_', so every name stays inside the directory, which holds small inputs
// (a recording, its FREXO, FREXOZ and CSW), a directory and other names
// of the inputs (a symbolic and a hard link). Findings besides sanitizer
// reports: an exit status other than 0, 1 or 2; an input changed by a
// run that was not allowed to replace files; a temporary file left behind.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "apps/tarnwick-blocks/command_line.h"
#include "apps/tarnwick-rescue/program.h"
#include "apps/tarnwick/program.h"
#include "common/aligned.h"
#include "common/console.h"
#include "files/safe_write.h"
#include "tapegen/tapegen.h"

namespace fs = std::filesystem;

namespace {

std::string g_dir;
// The inputs as they must stay: name -> bytes (links are made again).
std::map<std::string, std::string> g_inputs;

void remove_dir() {
  if (!g_dir.empty()) fs::remove_all(g_dir);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

int run_in_process(int (*prog)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out, err;
  tw_console_thread_sink(&out, &err);
  const int rc = prog(static_cast<int>(args.size()), argv.data());
  tw_console_thread_sink(nullptr);
  return rc;
}

// Runs the program inside the directory; the fuzzer's own paths may be
// relative, so the working directory is put back afterwards.
int run_in_dir(int (*prog)(int, char**), const std::vector<std::string>& args) {
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || chdir(g_dir.c_str()) != 0) abort();
  const int rc = run_in_process(prog, args);
  if (fchdir(here) != 0) abort();
  close(here);
  return rc;
}

std::string at(const std::string& name) { return g_dir + "/" + name; }

bool make_inputs() {
  char tmpl[] = "/tmp/tw_fuzz_tools_cli.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  std::atexit(remove_dir);
  // Two short blocks; well under a second, so an accepted run is quick.
  tw_tape_spec spec;
  spec.rate = 22050;
  spec.noise = 0.003;
  spec.segments = {tw_seg_silence(0.05), tw_seg_leader(0.25), tw_seg_data({0x2A, 0x00, 0xFF, 0x5A}),
                   tw_seg_leader(0.1), tw_seg_silence(0.05)};
  if (tw_tapegen_write_file(spec, at("r.wav")) != 0) return false;
  if (run_in_dir(tw_run, {"tarnwick", "-q", "-t", "t.frexo", "-z", "t.frexoz", "-o", "t.csw",
                          "r.wav"}) != 0)
    return false;
  for (const char* n : {"r.wav", "t.frexo", "t.frexoz", "t.csw"}) g_inputs[n] = read_all(at(n));
  return true;
}

// Puts the directory back as it was before any run.
void reset_dir() {
  for (const auto& e : fs::directory_iterator(g_dir)) {
    const std::string n = e.path().filename().string();
    if (!g_inputs.count(n)) fs::remove_all(e.path());
  }
  for (const auto& [name, bytes] : g_inputs)
    if (read_all(at(name)) != bytes) put(at(name), bytes);
  fs::create_directory(at("d"));
  fs::create_symlink("t.frexo", at("s.frexo"));
  fs::create_hard_link(at("r.wav"), at("h.wav"));
}

// The files a command line names as its inputs (through the links too):
// the arguments that are neither options nor an option's value.
std::vector<std::string> named_inputs(const std::vector<std::string>& args, bool rescue) {
  static const char* const blocks_values[] = {"--uef", "--csw", "--html"};
  static const char* const rescue_values[] = {"-o", "--html", "--jobs", "--passes"};
  std::vector<std::string> v;
  bool options_end = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_end && a.size() > 1 && a[0] == '-') {
      if (a == "--") options_end = true;
      bool takes_value = false;
      for (const char* o :
           rescue ? std::vector<const char*>(std::begin(rescue_values), std::end(rescue_values))
                  : std::vector<const char*>(std::begin(blocks_values), std::end(blocks_values)))
        takes_value |= a == o;
      if (takes_value) ++i;
      continue;
    }
    v.push_back(a == "s.frexo" ? "t.frexo" : a == "h.wav" ? "r.wav" : a);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty() && !make_inputs()) abort();
  if (size == 0) return 0;
  const bool rescue = data[0] & 1;
  std::vector<std::string> args{rescue ? "tarnwick-rescue" : "tarnwick-blocks"};
  if (size > 1) {
    args.emplace_back();
    for (size_t i = 1; i < size; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == 0)
        args.emplace_back();
      else
        args.back().push_back(c == '/' ? '_' : c);
    }
  }
  bool may_replace = false;
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--force" || (!rescue && args[i] == "-!")) may_replace = true;
  const std::vector<std::string> inputs = named_inputs(args, rescue);
  if (rescue) {
    // Passes run on threads; keep the fuzzer to a few of them.
    args.push_back("--jobs");
    args.push_back("2");
  }
  reset_dir();

  const long long live = tw_alloc_live();
  const int rc = run_in_dir(rescue ? tr_main : tw_blocks_main, args);
  if (rc < 0 || rc > 2) {
    std::fprintf(stderr, "exit status %d\n", rc);
    abort();
  }
  if (tw_alloc_live() != live) {
    std::fprintf(stderr, "blocks left allocated\n");
    abort();
  }
  for (const auto& e : fs::recursive_directory_iterator(g_dir)) {
    const std::string n = e.path().filename().string();
    // An output may itself be given such a name; a temporary is hidden.
    bool named = false;
    for (const std::string& a : args) named |= a == n;
    if (n[0] == '.' && n.find(TW_SAFE_TEMP_MARK) != std::string::npos && !named) {
      std::fprintf(stderr, "temporary left: %s\n", n.c_str());
      abort();
    }
  }
  for (const auto& [name, bytes] : g_inputs) {
    if (read_all(at(name)) == bytes) continue;
    bool was_input = false;
    for (const std::string& in : inputs) was_input |= in == name;
    if (was_input || !may_replace) {
      std::fprintf(stderr, "%s changed (%s)\n", name.c_str(),
                   was_input ? "an input" : "no leave to replace");
      abort();
    }
  }
  return 0;
}
