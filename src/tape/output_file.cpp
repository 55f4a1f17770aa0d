#include "tape/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/codes.h"
#include "files/safe_write.h"

int tw_tape_write_file(const char* path, const uint8_t* bytes, size_t len, bool allow_overwrite,
                       std::string* why) {
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *why = "is a directory";
      return TW_E_IS_DIR;
    }
    if (!allow_overwrite) {
      *why = "exists (use --force to overwrite)";
      return TW_E_EXISTS;
    }
  }
  // Written beside its final name and renamed over it only when complete
  // (a device or FIFO directly), so a failed write never leaves a partial
  // image nor destroys the earlier one.
  tw_safe_file_t sf{};
  int rc = tw_safe_open(path, &sf);
  if (rc != TW_OK) {
    *why = rc == TW_E_OOM ? "out of memory" : std::strerror(errno);
    return rc;
  }
  bool ok = len == 0 || std::fwrite(bytes, 1, len, sf.f) == len;
  if (tw_safe_close(&sf, ok) != TW_OK || !ok) {
    *why = "write error";
    return TW_E_WRITE;
  }
  return TW_OK;
}

bool tw_tape_same_file(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa {
  }, sb{};
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
