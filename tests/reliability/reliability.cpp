#include "reliability/reliability.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli/run.h"
#include "common/aligned.h"
#include "common/console.h"
#include "tapegen/tapegen.h"

namespace {

int count_open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

std::vector<uint8_t> rel_write_short_tape(const std::string& path, int rate) {
  const std::vector<uint8_t> a = {0x2A, 0x00, 0xFF, 0x5A, 0xC3, 0x81};
  const std::vector<uint8_t> b = {0x2A, 0x3C, 0x18};
  tw_tape_spec spec;
  spec.rate = rate;
  spec.noise = 0.003;
  spec.segments = {tw_seg_silence(0.05), tw_seg_leader(0.25), tw_seg_data(a), tw_seg_leader(0.1),
                   tw_seg_silence(0.08), tw_seg_leader(0.15), tw_seg_data(b), tw_seg_leader(0.1),
                   tw_seg_silence(0.05)};
  if (tw_tapegen_write_file(spec, path) != 0) std::abort();
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

rel_run_result rel_run(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> store{"tarnwick"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) std::abort();
  if (chdir(dir.c_str()) != 0) std::abort();

  rel_run_result r;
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
