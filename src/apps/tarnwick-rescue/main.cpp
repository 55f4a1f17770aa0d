#include <malloc.h>

#include <cstdlib>

#include "apps/tarnwick-rescue/program.h"

int main(int argc, char** argv) {
  // The pieces' working sets come and go by the hundred megabytes; blocks
  // this large go back to the system when freed, rather than staying with
  // the thread that freed them.
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return tr_main(argc, argv);
}
