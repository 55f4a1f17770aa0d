// Headless Chromium for the page tests: a fresh empty profile each run,
// no network services, and a PNG reader for its screenshots (size from
// the header, pixels inflated with zlib).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/run_binary.h"

// The browser to use ($TW_CHROMIUM, else /usr/bin/chromium), or empty
// when there is none.
std::string browser_path();

// Opens `page` (a file) with `args` (--dump-dom, --screenshot=...), the
// profile in `profile_dir`.
tw_run_result browser_run(const std::string& page, const std::vector<std::string>& args,
                          const std::string& profile_dir);

struct png_image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top down
};

// 8-bit RGB or RGBA, not interlaced: what the browser writes.
bool png_read(const std::string& path, png_image* out, std::string* err);
