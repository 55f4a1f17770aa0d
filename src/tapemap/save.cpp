// Writing the page: a temporary file beside the target, renamed into
// place only when every byte is on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/codes.h"
#include "tapemap/html.h"

namespace {

std::string exists_text(const char* force_option) {
  return std::string("exists (use ") + force_option + " to overwrite)";
}

int fail(std::string* err, const std::string& msg, int code) {
  *err = msg;
  return code;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Moves the finished file into place; without overwriting, a file that
// appeared at `path` meanwhile is kept (link fails where rename would
// replace it).
int place(const std::string& tmp, const char* path, bool allow_overwrite, const char* force_option,
          std::string* err) {
  if (allow_overwrite) {
    if (std::rename(tmp.c_str(), path) == 0) return TW_OK;
    return fail(err, std::strerror(errno), TW_E_WRITE);
  }
  if (::link(tmp.c_str(), path) == 0) {
    ::unlink(tmp.c_str());
    return TW_OK;
  }
  int e = errno;
  if (e == EEXIST) return fail(err, exists_text(force_option), TW_E_EXISTS);
  // File systems without hard links: check, then rename.
  struct stat st {};
  if ((e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EXDEV || e == EMLINK) &&
      ::lstat(path, &st) != 0 && errno == ENOENT) {
    if (std::rename(tmp.c_str(), path) == 0) return TW_OK;
    e = errno;
  }
  return fail(err, std::strerror(e), TW_E_WRITE);
}

}  // namespace

int tw_tapemap_write(const char* path, const tw_tapemap_t& map, bool allow_overwrite,
                     const char* force_option, std::string* err) {
  struct stat st {};
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(err, "is a directory", TW_E_IS_DIR);
    if (!allow_overwrite) return fail(err, exists_text(force_option), TW_E_EXISTS);
  }
  std::string html;
  int rc = tw_tapemap_html(map, &html);
  if (rc != TW_OK) return fail(err, "out of memory", rc);

  std::string tmp;
  int fd = -1;
  try {
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    // Not mkstemp: its file is private, and the umask cannot be read
    // without setting it, which other threads would see. O_EXCL with
    // names of our own gives a file as readable as any other the user
    // creates.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      char tag[48];
      std::snprintf(tag, sizeof tag, ".tmp-%ld-%u", static_cast<long>(::getpid()),
                    counter.fetch_add(1u));
      tmp = dir + "." + base + tag;
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(err, "out of memory", TW_E_OOM);
  }
  if (fd < 0) return fail(err, std::strerror(errno), TW_E_CREATE);
  bool ok = write_all(fd, html) && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(err, std::string("write error: ") + std::strerror(e), TW_E_WRITE);
  }
  rc = place(tmp, path, allow_overwrite, force_option, err);
  if (rc != TW_OK) ::unlink(tmp.c_str());
  return rc;
}
