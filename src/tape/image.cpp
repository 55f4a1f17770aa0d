/*
 * Brings a tape file into memory and hands it to the reader its first bytes call for. Loading and
 * parsing are separate steps, joined by tw_tape_read_image, so bytes from elsewhere can be parsed
 * directly. The readers share the helpers here: one builds the run list, one formats reasons, and
 * one gives the current limits.
 */
#include "tape/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/codes.h"
#include "files/file_io.h"
#include "tape/csw_reader.h"
#include "tape/frexo_reader.h"
#include "tape/frexoz_reader.h"
#include "tape/uef_reader.h"

const char* tw_tape_format_name(tw_tape_image_format f) {
  switch (f) {
    case tw_tape_image_format::frexo: return "FREXO";
    case tw_tape_image_format::frexoz: return "FREXOZ";
    case tw_tape_image_format::csw: return "CSW";
    case tw_tape_image_format::uef: return "UEF";
  }
  return "?";
}

std::string tw_tape_reason(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void tw_tape_append_run(tw_tape_image_t* image, char kind, int64_t count, double start,
                        double end) {
  // Keeps a run from having negative length when positions run backwards.
  if (end < start) end = start;
  if (!image->runs.empty()) {
    tw_tape_run_t& last = image->runs.back();
    if (last.kind == kind) {
      last.count += count;
      // A hole between two runs of one kind becomes part of the merged run, and an earlier end
      // does not shorten it.
      if (end > last.end) last.end = end;
      return;
    }
    // A run that was given a nominal length may overlap its successor.
    if (last.end > start && start >= last.start) last.end = start;
  }
  image->runs.push_back(tw_tape_run_t{start, end, count, kind});
}

int tw_tape_load_file(const char* path, std::vector<uint8_t>* out, std::string* why) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    *why = std::strerror(errno);
    return errno == ENOENT || errno == ENOTDIR ? TW_E_MISSING : TW_E_OPEN;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = "is a directory, not a file";
    return TW_E_IS_DIR;
  }
  if (static_cast<uint64_t>(st.st_size) > TW_TAPE_INPUT_LIMIT) {
    *why = "file is too large";
    return TW_E_TOO_LARGE;
  }
  // A FIFO without a writer is waited for, visibly.
  const int fd = tw_open_fd(path, O_RDONLY);
  FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    *why = std::strerror(errno);
    // Once fdopen succeeds, fclose closes the descriptor; it is closed by hand only when fdopen
    // failed.
    if (fd >= 0) close(fd);
    return TW_E_OPEN;
  }
  out->clear();
  uint8_t buf[1 << 16];
  size_t n;
  int rc = TW_OK;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // The size from stat does not bound a FIFO or a file that grows, so the limit is checked again
    // on the bytes read.
    if (out->size() + n > TW_TAPE_INPUT_LIMIT) {
      *why = "file is too large";
      rc = TW_E_TOO_LARGE;
      break;
    }
    out->insert(out->end(), buf, buf + n);
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  if (rc == TW_OK && std::ferror(f)) {
    *why = "read error";
    rc = TW_E_READ;
  }
  std::fclose(f);
  return rc;
}

int tw_tape_parse_image(const uint8_t* data, size_t len, tw_tape_image_t* image, std::string* why) {
  *image = tw_tape_image_t{};
  if (len == 0) {
    *why = "file is empty";
    return TW_E_IMAGE;
  }
  // Asked before the gzip test, because a UEF may itself be gzipped and would otherwise go to the
  // FREXOZ reader.
  if (tw_tape_looks_like_uef(data, len)) return tw_tape_parse_uef(data, len, image, why);
  if (len >= 2 && data[0] == 0x1f && data[1] == 0x8b)
    return tw_tape_parse_frexoz(data, len, image, why);
  if (len >= 22 && std::memcmp(data, "Compressed Square Wave", 22) == 0)
    return tw_tape_parse_csw(data, len, image, why);
  // Text has no signature to test, so anything else lands here and the FREXO reader refuses what
  // lacks its header.
  return tw_tape_parse_frexo(reinterpret_cast<const char*>(data), len, image, why);
}

int tw_tape_read_image(const char* path, tw_tape_image_t* image, std::string* why) {
  std::vector<uint8_t> bytes;
  int rc = tw_tape_load_file(path, &bytes, why);
  // A failed load leaves *image as the caller had it.
  if (rc != TW_OK) return rc;
  return tw_tape_parse_image(bytes.data(), bytes.size(), image, why);
}

namespace {
// One set for the whole process; readers ask for it as they go, so a change applies from their
// next check.
tw_tape_limits_t g_limits;
}  // namespace

const tw_tape_limits_t& tw_tape_limits() { return g_limits; }
void tw_tape_set_limits(const tw_tape_limits_t& limits) { g_limits = limits; }
