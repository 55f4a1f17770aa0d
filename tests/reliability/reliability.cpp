/*
 * Makes small tapes from specs and runs the programs over them in two ways. In-process runs call
 * tw_run directly, so allocations and descriptors can be compared before and after; child runs go
 * through fork and exec, so they can be killed or starved of address space. An in-process run
 * changes the working directory and the console capture of the whole process, so such runs must
 * not overlap. Where a tape cannot be written or a run cannot be set up, the helpers abort the
 * test process instead of returning an error.
 */
#include "reliability/reliability.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "apps/tarnwick/program.h"
#include "common/aligned.h"
#include "common/console.h"
#include "tapegen/tapegen.h"

namespace {

// The count includes ".", ".." and the descriptor opendir itself holds, so it is too high by a
// constant. Only the difference of two counts means anything, as rel_run uses it. It is 0 if the
// directory cannot be opened.
int count_open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

void rel_write_cassette(const std::string& path) {
  tw_tape_spec spec;
  spec.rate = 22050;
  tw_cassette_opts opts;
  opts.first_leader = 0.5;
  spec.segments = tw_tapegen_cassette(
      {tw_tape_file{"CAS", 0x1900, 0x1900, std::vector<uint8_t>(60, 0x5A), 0}}, opts);
  if (tw_tapegen_write_file(spec, path) != 0) std::abort();
}

std::vector<uint8_t> rel_write_short_tape(const std::string& path, int rate) {
  const std::vector<uint8_t> a = {0x2A, 0x00, 0xFF, 0x5A, 0xC3, 0x81};
  const std::vector<uint8_t> b = {0x2A, 0x3C, 0x18};
  tw_tape_spec spec;
  spec.rate = rate;
  spec.noise = 0.003;
  // Silence between two leaders separates the blocks. The leaders and silences add up to 0.78 s,
  // which leaves little room for more data if the tape is to stay under a second.
  spec.segments = {tw_seg_silence(0.05), tw_seg_leader(0.25),  tw_seg_data(a),
                   tw_seg_leader(0.1),   tw_seg_silence(0.08), tw_seg_leader(0.15),
                   tw_seg_data(b),       tw_seg_leader(0.1),   tw_seg_silence(0.05)};
  if (tw_tapegen_write_file(spec, path) != 0) std::abort();
  std::vector<uint8_t> all = a;
  // Block order matters here: the six bytes of a, then the three of b, as they lie on the tape.
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

rel_run_result rel_run(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> store{"tarnwick"};
  store.insert(store.end(), args.begin(), args.end());
  // The pointers lead into the strings of store, so store must be complete before this loop and
  // outlive the run. The closing null is not counted in argc, which is taken from store.
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) std::abort();
  if (chdir(dir.c_str()) != 0) std::abort();

  rel_run_result r;
  // The counters are read outside the capture, so whatever the capture still holds after its end
  // would count against the run.
  const long long calls0 = tw_alloc_calls();
  const long long live0 = tw_alloc_live();
  const int fds0 = count_open_fds();
  tw_console_capture_begin();
  r.rc = tw_run(static_cast<int>(store.size()), argv.data());
  r.out = tw_console_capture_end();
  r.allocs = tw_alloc_calls() - calls0;
  r.leaked = tw_alloc_live() - live0;
  r.fds_leaked = count_open_fds() - fds0;
  if (chdir(cwd) != 0) std::abort();
  return r;
}

// Some entries stop before a value and some start with a newline or spaces, so look for them
// inside the output, not as whole lines. The list is built once and the reference stays valid.
const std::vector<std::string>& rel_oom_messages() {
  static const std::vector<std::string> m = {
      "E: Out of memory copying command-line arguments.\n",
      "E: Out of memory allocating CSW filename copy.\n",
      "E: Out of memory allocating FREXO filename copy.\n",
      "E: Out of memory allocating FREXOZ filename copy.\n",
      "E: Out of memory allocating inspect dirname copy.\n",
      "E: Out of memory allocating input filename copy.\n",
      "E: Out of memory allocating default FREXO output file name.\n",
      "E: Out of memory allocating temporary input filename copy.\n",
      "E: Out of memory allocating temporary output CSW filename copy.\n",
      "E: Out of memory allocating temporary output FREXO filename copy.\n",
      "E: Out of memory allocating temporary output FREXOZ filename copy.\n",
      "E: Out of memory allocating file name buffer for fopen.\n",
      "E: Out of memory allocating win_fullpath_buf (wide) for file: ",
      "E: Out of memory allocating Windows UTF-8 full path for file: ",
      "E: Out of memory allocating file stat buffer.\n",
      "E: Out of memory allocating temporary file name for: ",
      "E: Could not allocate ",
      "E: Out of memory reading audio file.\n",
      "E: Out of memory allocating vector data.\n",
      "E: Out of memory allocating vector unswizzle buffer.\n",
      "\nE: Out of memory appending new atom.\n",
      "E: Out of memory amalgamating spans.\n",
      "E: out of memory allocating spans.\n",
      "E: Out of memory allocating vector buffer for span (",
      "Out of memory allocating spans debug file buffer.\n",
      "E: Out of memory allocating frequency sync power flips buffer.\n",
      "\nE: Out of memory writing debug files for PLL.\n",
      "\nE: Out of memory allocating cycles buffer.\n",
      "E: Out of memory appending feature.\n",
      "E: Out of memory allocating cycle interpolation buffer.\n",
      "  E: Out of memory extending span atoms buffer.\n",
      "E: Out of memory allocating FREXO file buffer.\n",
      "E: Out of memory allocating FREXO CLI tmpbuf\n",
      "\nE: Out of memory enlarging zlib compress buffer.\n",
      "E: Out of memory appending CSW bytes.\n",
      "E: Out of memory allocating CSW file buffer.\n",
      "E: Out of memory allocating debug file path.\n",
      "E: Out of memory allocating power debug file buffers.\n",
      "E: Out of memory allocating inspect features write buffer.\n",
      "E: Out of memory allocating inspect features write buffer (final piece).\n",
      "E: Out of memory writing halfbit instants inspection file.\n",
  };
  return m;
}

namespace {

// A file that cannot be opened gives an empty string, the same as a program that printed nothing.
std::string slurp_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  unlink(path.c_str());
  return s;
}

}  // namespace

rel_child_result rel_spawn(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& dir, double kill_after, size_t as_limit) {
  // mkstemp writes the final name into these arrays, and the same names are read back after the
  // child ends. Files, unlike pipes, cannot fill up and block a child while the parent only polls.
  char out_name[] = "/tmp/tw_rel_out.XXXXXX";
  char err_name[] = "/tmp/tw_rel_err.XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) std::abort();
  std::vector<std::string> store{binary};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const int in_fd = open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the parent. A failed setup or
    // exec shows up as status 127, which looks the same as a program that returns 127 itself.
    if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    if (as_limit > 0) {
      struct rlimit rl {
        as_limit, as_limit
      };
      // Set in the child, the limit leaves the test process alone and stays in force across execv.
      if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(127);
    }
    // execv does not search PATH, and a relative binary is resolved after the chdir above, so from
    // dir.
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  rel_child_result r;
  int st = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so the loop can check the time between sleeps; a
    // kill may come slightly later than kill_after.
    const pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0) std::abort();
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (kill_after >= 0 && now >= kill_after) {
      kill(pid, SIGKILL);
      r.killed = true;
      // This wait blocks until the child is reaped and fills st, which the result below is decoded
      // from.
      if (waitpid(pid, &st, 0) != pid) std::abort();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.exited = WIFEXITED(st);
  r.status = r.exited ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  r.killed = r.killed && r.signal == SIGKILL;  // it may have ended just before
  r.out = slurp_and_remove(out_name);
  r.err = slurp_and_remove(err_name);
  return r;
}

std::string rel_tarnwick_binary() { return TW_BINARY_PATH; }
std::string rel_blocks_binary() { return TW_BLOCKS_BINARY_PATH; }
std::string rel_rescue_binary() { return TW_RESCUE_BINARY_PATH; }

void rel_write_long_tape(const std::string& path) {
  std::vector<uint8_t> data(2500);
  // Multiplying by 37 alone would repeat every 256 bytes; the shifted term makes each stretch
  // differ. Byte 1 is 37, byte 257 is 38.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
  tw_tape_spec spec;
  spec.rate = 22050;
  spec.noise = 0.01;
  tw_cassette_opts opts;
  opts.first_leader = 1.0;
  opts.block_leader = 0.2;
  spec.segments = tw_tapegen_cassette({tw_tape_file{"LONG", 0x1900, 0x8023, data, 0}}, opts);
  if (tw_tapegen_write_file(spec, path) != 0) std::abort();
}

std::string rel_comparable(const std::string& name, const std::string& bytes) {
  // The length test comes first because size() - 5 would wrap around for shorter names.
  if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return bytes;
  // With no opening quote in the pattern, any key that ends in "seconds" matches: "seconds": 1.25
  // becomes "seconds": 0. Values that are not numbers stay as they are.
  static const std::regex seconds("seconds\": *[-0-9.eE+]+");
  return std::regex_replace(bytes, seconds, "seconds\": 0");
}
