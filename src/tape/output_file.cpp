#include "tape/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/codes.h"

int tw_tape_write_file(const char* path, const uint8_t* bytes, size_t len, bool allow_overwrite,
                       std::string* why) {
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *why = "is a directory";
      return TW_E_IS_DIR;
    }
    if (!allow_overwrite) {
      *why = "exists (use -! to overwrite)";
      return TW_E_EXISTS;
    }
  }
  // A regular file (or a new one) is written beside its final name and
  // renamed over it only when complete, so a failed write never leaves a
  // partial image nor destroys the earlier one. A device or FIFO is
  // written directly; a symbolic link is written through.
  std::string target = path;
  bool direct = false;
  struct stat lst {};
  if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = realpath(path, nullptr);
    if (real) {
      target = real;
      std::free(real);
    }
  }
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) direct = true;
  std::string temp = direct ? target : target + ".tmp-XXXXXX";
  FILE* f = nullptr;
  if (direct) {
    f = std::fopen(target.c_str(), "wb");
  } else {
    int fd = mkstemp(temp.data());
    if (fd >= 0) {
      f = fdopen(fd, "wb");
      if (!f) close(fd);
    }
  }
  if (!f) {
    *why = std::strerror(errno);
    if (!direct) std::remove(temp.c_str());
    return TW_E_CREATE;
  }
  bool ok = len == 0 || std::fwrite(bytes, 1, len, f) == len;
  if (std::fclose(f) != 0) ok = false;
  if (ok && !direct) {
    // mkstemp makes the file private; an image is as readable as any file.
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);
    ok = std::rename(temp.c_str(), target.c_str()) == 0;
  }
  if (!ok) {
    if (!direct) std::remove(temp.c_str());
    *why = "write error";
    return TW_E_WRITE;
  }
  return TW_OK;
}

bool tw_tape_same_file(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa {}, sb {};
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
