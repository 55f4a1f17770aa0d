/*
 * Runs a headless browser on a local page and decodes the PNG it can leave behind. The two halves
 * share no state: they meet only in the file that a --screenshot argument names. The reader walks
 * the chunks, joins the compressed data, inflates it in one go and then undoes the row filters
 * from top to bottom, as each row is predicted from the one above. Callers check browser_path()
 * for empty first, since browser_run passes the path on as it is.
 */
#include "browser.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

// A variable that is set but empty counts as unset. One that names something not executable gives
// empty, with no fall back to the default path.
std::string browser_path() {
  const char* env = std::getenv("TW_CHROMIUM");
  std::string p = env && *env ? env : "/usr/bin/chromium";
  return ::access(p.c_str(), X_OK) == 0 ? p : "";
}

tw_run_result browser_run(const std::string& page, const std::vector<std::string>& args,
                          const std::string& profile_dir) {
  // timeout(1) ends a browser that hangs instead of the whole test run.
  std::vector<std::string> a = {"60",
                                browser_path(),
                                "--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + profile_dir};
  // Chromium's sandbox refuses to start as root; only there is it left out.
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  a.insert(a.end(), args.begin(), args.end());
  a.push_back("file://" + page);
  return tw_run_program("/usr/bin/timeout", a, "");
}

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a=10, b=20, c=12 the
// estimate is 18, the distances are 8, 2 and 6, and b wins.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

}  // namespace

bool png_read(const std::string& path, png_image* out, std::string* err) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), sig, 8) != 0) {
    *err = "not a PNG file";
    return false;
  }
  std::vector<uint8_t> idat;
  int depth = 0, colour = -1, interlace = 0;
  // A chunk is length, type, data and CRC, so 12 bytes besides its data. The loop condition also
  // keeps the subtraction in the length check from wrapping below zero.
  for (size_t p = 8; p + 12 <= file.size();) {
    uint32_t len = be32(&file[p]);
    if (len > file.size() - p - 12) {
      *err = "chunk runs past the end";
      return false;
    }
    const uint8_t* type = &file[p + 4];
    const uint8_t* data = &file[p + 8];
    if (!std::memcmp(type, "IHDR", 4) && len >= 13) {
      out->width = be32(data);
      out->height = be32(data + 4);
      depth = data[8];
      colour = data[9];
      interlace = data[12];
    } else if (!std::memcmp(type, "IDAT", 4)) {
      // The IDAT chunks are pieces of one zlib stream, cut at arbitrary places, so they can only
      // be inflated once joined.
      idat.insert(idat.end(), data, data + len);
    } else if (!std::memcmp(type, "IEND", 4)) {
      break;
    }
    p += 12 + len;
  }
  // A file without a usable IHDR leaves depth at 0 and is turned away here too. The size limit
  // bounds the buffers allocated below.
  if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0 || out->width == 0 ||
      out->height == 0 || out->width > 20000 || out->height > 20000) {
    *err = "not an 8-bit RGB(A) PNG of a sane size";
    return false;
  }
  const size_t bpp = colour == 6 ? 4 : 3, stride = out->width * bpp;
  // Each row carries a filter byte before its pixels: 1200 RGBA pixels take 4801 bytes.
  std::vector<uint8_t> raw((stride + 1) * out->height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, idat.data(), idat.size()) != Z_OK || raw_len != raw.size()) {
    *err = "the image data does not inflate to its size";
    return false;
  }
  // The row above the first one counts as all zero.
  std::vector<uint8_t> prev(stride, 0), row(stride);
  out->rgb.clear();
  out->rgb.reserve(size_t{out->width} * out->height * 3);
  for (uint32_t y = 0; y < out->height; ++y) {
    const uint8_t* in = &raw[y * (stride + 1)];
    int filter = in[0];
    for (size_t x = 0; x < stride; ++x) {
      // The neighbours are decoded bytes one whole pixel to the left, above, and above left; left
      // of the first pixel they are 0.
      int a = x >= bpp ? row[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0,
          v = in[1 + x];
      switch (filter) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: v += paeth(a, b, c); break;
        default: *err = "unknown row filter"; return false;
      }
      // Filter sums wrap modulo 256: 250 + 10 is stored as 4.
      row[x] = static_cast<uint8_t>(v);
    }
    // Copies three bytes of each pixel, which drops the alpha of an RGBA image.
    for (uint32_t x = 0; x < out->width; ++x)
      out->rgb.insert(out->rgb.end(), &row[x * bpp], &row[x * bpp] + 3);
    prev.swap(row);
  }
  return true;
}
