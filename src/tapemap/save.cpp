// Writing the page whole or not at all, through the house's safe writes.
#include <string>

#include "common/codes.h"
#include "files/output_set.h"
#include "tapemap/html.h"

int tw_tapemap_write(const char* path, const tw_tapemap_t& map, bool allow_overwrite,
                     const char* force_option, size_t* bytes, std::string* err) {
  std::string html;
  if (tw_tapemap_html(map, &html) != TW_OK) {
    *err = "out of memory";
    return TW_E_OOM;
  }
  const int rc =
      tw_write_whole_file(path, html.data(), html.size(), allow_overwrite, force_option, err);
  if (rc == TW_OK && bytes) *bytes = html.size();
  return rc;
}
