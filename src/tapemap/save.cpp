// Writing the page whole or not at all, through the house's safe writes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/codes.h"
#include "files/safe_write.h"
#include "tapemap/html.h"

int tw_tapemap_write(const char* path, const tw_tapemap_t& map, bool allow_overwrite,
                     const char* force_option, size_t* bytes, std::string* err) {
  struct stat st {};
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *err = "is a directory";
      return TW_E_IS_DIR;
    }
    if (!allow_overwrite) {
      *err = std::string("exists (use ") + force_option + " to overwrite)";
      return TW_E_EXISTS;
    }
  }
  std::string html;
  if (tw_tapemap_html(map, &html) != TW_OK) {
    *err = "out of memory";
    return TW_E_OOM;
  }
  tw_safe_file_t sf{};
  int rc = tw_safe_open(path, &sf);
  if (rc != TW_OK) {
    *err = rc == TW_E_OOM ? "out of memory"
                          : std::string("cannot be created: ") + std::strerror(errno);
    return rc;
  }
  bool ok = std::fwrite(html.data(), 1, html.size(), sf.f) == html.size();
  // The close flushes and syncs; only then is the page renamed into place.
  if (tw_safe_close(&sf, ok) != TW_OK || !ok) {
    *err = "write error";
    return TW_E_WRITE;
  }
  if (bytes) *bytes = html.size();
  return TW_OK;
}
