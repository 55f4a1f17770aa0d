// The tape map as one self-contained HTML page: inline CSS, inline SVG
// drawn by a little plain JavaScript from the record embedded as JSON,
// and the tables written out as HTML so they read without a script. No
// reference leaves the file, so it opens offline, years from now.
#pragma once
#include <cstddef>
#include <string>

#include "tapemap/tapemap.h"

// Returns TW_OK or TW_E_OOM.
int tw_tapemap_html(const tw_tapemap_t& map, std::string* out);

// Writes the page to `path` through a temporary file in the same folder,
// renamed into place once complete: a failed write leaves no partial file
// and an old file whole. An existing file is replaced only when
// `allow_overwrite`; otherwise the reason names `force_option` (the
// caller's "-!" or "--force"). *bytes (when given) gets the page's size.
// Returns TW_OK, or TW_E_EXISTS, TW_E_IS_DIR, TW_E_CREATE, TW_E_WRITE,
// TW_E_OOM with the reason in *err.
int tw_tapemap_write(const char* path, const tw_tapemap_t& map, bool allow_overwrite,
                     const char* force_option, size_t* bytes, std::string* err);
