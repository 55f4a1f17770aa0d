/*
 * Compresses a whole buffer in one zlib call and writes a whole buffer out as one file. Both
 * report failure by returning false with a message in err. A separate check tells whether two
 * paths lead to the same file.
 */
#include "blocks/image_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool tb_compress(const std::vector<uint8_t>& in, bool gzip, std::vector<uint8_t>* out,
                 std::string* err) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    *err = "zlib initialisation failed";
    return false;
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to end
  // the stream.
  out->assign(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, 0);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out->data();
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  out->resize(out->size() - zs.avail_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    *err = "zlib compression failed";
    return false;
  }
  return true;
}

bool tb_write_file(const char* path, const std::vector<uint8_t>& bytes, bool allow_overwrite,
                   std::string* err) {
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *err = "is a directory";
      return false;
    }
    if (!allow_overwrite) {
      *err = "exists (use -! to overwrite)";
      return false;
    }
  }
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    *err = std::strerror(errno);
    return false;
  }
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only here, so a full disk can first show up as a failed
  // fclose.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) *err = "write error";
  return ok;
}

bool tb_same_file(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa {}, sb {};
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  // Device and inode together identify a file, so links to it match too.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
