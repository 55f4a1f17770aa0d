// File access by UTF-8 name: open, status, whole-file loading, the
// overwrite guard and complete writes.
#include "files/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/safe_write.h"

namespace {

// A transfer that moved nothing without error or end of file is retried
// after a short pause.
void pause_1ms() {
  // One million nanoseconds is 1 ms. A signal may cut the sleep short, which does no harm because
  // the callers loop and try again.
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

void print_not_a_file(const char* name) {
  tw_printf(
      "E: Could not overwrite existing file because it is not actually a file.\n"
      "E: It is%sa directory:\nE:   %s\n",
      " ", name);
}

}  // namespace

// Decodes one code point per turn; s must not be null, and an empty string is valid. For E2 82 AC
// the lead gives extra = 2 and cp = 0x02, then the two continuation bytes make 0x82 and 0x20AC.
bool tw_utf8_valid(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    unsigned c = *p;
    int extra;
    unsigned cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Leads C0 and C1 could encode nothing but values below 0x80, so starting the range at C2
      // already shuts out two-byte overlong forms.
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead or beyond U+10FFFF
    }
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;  // also stops at the terminator
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The value shows an overlong form that the lead byte does not: E0 9F BF decodes to 0x7FF,
    // which fits in two bytes.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                                // surrogate
    // Lead F4 still reaches past the Unicode limit: F4 90 80 80 gives 0x110000.
    if (cp > 0x10FFFF) return false;
    p += extra + 1;
  }
  return true;
}

namespace {

void note_fifo_wait(const char* name, const char* what) {
  if (isatty(STDERR_FILENO))
    tw_eprintf("%s: waiting for a program to %s this named pipe (Ctrl-C stops)\n", name, what);
}

}  // namespace

// Opens without blocking first, so that a named pipe with nobody at the other end can be noticed
// and announced before the wait. The descriptor returned is in blocking mode; on failure the
// result is -1 with errno set.
int tw_open_fd(const char* name, int flags) {
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0 && !reading && errno == ENXIO) {
    // Only a FIFO without a reader refuses a writer so.
    struct stat st {};
    if (stat(name, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      // The stat call may have changed errno, so the open's own error is put back for the caller.
      errno = ENXIO;
      return -1;
    }
    note_fifo_wait(name, "read");
    do {
      // Without O_NONBLOCK this open sleeps until a reader arrives; a signal that interrupts it
      // just starts it again.
      fd = open(name, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (reading && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A reader opened before any writer sees neither data nor a hang-up
    // until one comes (a blocking read would take the silence for the
    // end).
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only asks: 0 means neither data nor a hang-up yet, so the user is told and
    // the next poll waits without limit.
    if (poll(&p, 1, 0) == 0) {
      note_fifo_wait(name, "write to");
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
    }
  }
  // Later reads and writes expect to block. Left non-blocking, a pipe that is briefly empty would
  // fail with EAGAIN, and stdio would report a read error.
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Just "r" and "rb" go through tw_open_fd and its pipe handling; other modes go to fopen. A name
// that is not valid UTF-8 returns null without a message.
FILE* tw_fopen(const char* name, const char* mode) {
  if (name == nullptr) {
    tw_printf("B: %s: filename==NULL\n", "tw_fopen");
    return nullptr;
  }
  if (mode == nullptr) {
    tw_printf("B: %s: mode==NULL\n", "tw_fopen");
    return nullptr;
  }
  if (!tw_utf8_valid(name)) return nullptr;
  FILE* f = nullptr;
  if (tw_utf8_valid(mode)) {
    if (std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0) {
      const int fd = tw_open_fd(name, O_RDONLY);
      f = fd >= 0 ? fdopen(fd, mode) : nullptr;
      // A failed fdopen does not take over the descriptor, so it must be closed here; after
      // success, fclose does that.
      if (f == nullptr && fd >= 0) close(fd);
    } else {
      f = std::fopen(name, mode);
    }
  }
  if (f == nullptr) tw_printf("E: Could not open file \"%s\".\n", name);
  return f;
}

// Any stat failure, not just an absent file, comes back as TW_E_MISSING, with *out already zeroed.
int tw_stat_file(const char* name, tw_stat_t* out) {
  if (name == nullptr) {
    tw_printf("B: %s: filename==NULL\n", "tw_stat_file");
    return TW_E_BUG;
  }
  if (out == nullptr) {
    tw_printf("B: %s: stat_out==NULL\n", "tw_stat_file");
    return TW_E_BUG;
  }
  *out = tw_stat_t{};
  struct stat st;
  if (stat(name, &st) != 0) return TW_E_MISSING;
  out->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  out->size = static_cast<uint64_t>(st.st_size);
  return TW_OK;
}

namespace {

// Reads a stream of unknown length into a growing block. It takes over f and closes it on every
// path; the outputs are set only when at least one byte was read.
int read_stream(FILE* f, const char* name, uint8_t** data_out, int64_t* len_out) {
  uint8_t* block = nullptr;
  size_t cap = 0, done = 0;
  int rc = TW_OK;
  for (;;) {
    // One byte stays free for the terminator. The first block of 1048576 bytes takes at most
    // 1048575; then done + 1 equals cap and the block doubles, leaving room for 1048576 more.
    if (done + 1 >= cap) {
      const size_t want = cap == 0 ? size_t{1} << 20 : cap * 2;
      // Kept apart from block until known to be non-null, so that the cleanup after the loop still
      // has the old pointer to free.
      auto* grown = static_cast<uint8_t*>(tw_realloc(block, cap, want));
      if (grown == nullptr) {
        tw_printf("E: Could not allocate %llu bytes for input file \"%s\".\n",
                  static_cast<unsigned long long>(want), name);
        rc = TW_E_OOM;
        break;
      }
      block = grown;
      cap = want;
    }
    const size_t n = std::fread(block + done, 1, cap - 1 - done, f);
    done += n;
    // Tested after each read, so an endless pipe stops soon after the limit. The size printed is
    // what was read so far, not the whole input.
    if (done > static_cast<uint64_t>(TW_INPUT_MAX_BYTES)) {
      tw_printf("E: File \"%s\" was too large to open: maximum size %lld, file size %llu\n", name,
                static_cast<long long>(TW_INPUT_MAX_BYTES), static_cast<unsigned long long>(done));
      rc = TW_E_TOO_LARGE;
      break;
    }
    if (std::ferror(f)) {
      tw_printf("E: Problem reading file.\n");
      rc = TW_E_READ;
      break;
    }
    if (std::feof(f)) break;
  }
  std::fclose(f);
  if (rc != TW_OK || done == 0) {
    tw_free(block);
    return rc;
  }
  block[done] = 0;  // so that a text file is also a C string
  *data_out = block;
  *len_out = static_cast<int64_t>(done);
  return TW_OK;
}

}  // namespace

// On success the caller owns the block, which comes from the tw_alloc family. An empty file is
// also TW_OK, but with a null pointer and length 0, so check the length before using the data.
int tw_read_file(const char* name, uint8_t** data_out, int64_t* len_out) {
  *data_out = nullptr;
  *len_out = 0;
  if (name == nullptr) {
    tw_printf("B: %s: filename==NULL\n", "tw_read_file");
    return TW_E_BUG;
  }
  tw_stat_t st{};
  int rc = tw_stat_file(name, &st);
  if (rc != TW_OK) {
    tw_printf("E: File to be loaded is missing:\n   %s\n", name);
    return rc;
  }
  if (st.is_dir) {
    tw_printf("E: Could not load file, because it is actually a directory:\n  %s\n", name);
    return TW_E_IS_DIR;
  }
  FILE* f = tw_fopen(name, "rb");
  if (f == nullptr) return TW_E_OPEN;

  // Size and kind again, of the file actually opened.
  struct stat fst;
  // The name may have come to mean another file since tw_stat_file looked, so size and kind are
  // taken from the open stream.
  if (fstat(fileno(f), &fst) != 0) {
    std::fclose(f);
    return TW_E_MISSING;
  }
  if (S_ISDIR(fst.st_mode)) {
    tw_printf("E: Could not load file \"%s\", because it is actually a directory.\n", name);
    std::fclose(f);
    return TW_E_IS_DIR;
  }
  // A pipe has no size to take: it is read to its end, within the limit.
  if (S_ISFIFO(fst.st_mode)) return read_stream(f, name, data_out, len_out);
  const uint64_t size = static_cast<uint64_t>(fst.st_size);
  if (size == 0) {
    std::fclose(f);
    return TW_OK;
  }
  if (size > static_cast<uint64_t>(TW_INPUT_MAX_BYTES)) {
    tw_printf("E: File \"%s\" was too large to open: maximum size %lld, file size %llu\n", name,
              static_cast<long long>(TW_INPUT_MAX_BYTES), static_cast<unsigned long long>(size));
    std::fclose(f);
    return TW_E_TOO_LARGE;
  }
  auto* block = static_cast<uint8_t*>(tw_alloc(size + 1));
  if (block == nullptr) {
    tw_printf("E: Could not allocate %llu bytes for input file \"%s\".\n",
              static_cast<unsigned long long>(size + 1), name);
    std::fclose(f);
    return TW_E_OOM;
  }
  block[size] = 0;  // so that a text file is also a C string

  uint64_t done = 0;
  // Reads exactly the size taken above; bytes appended to the file meanwhile are ignored.
  while (done < size) {
    size_t n = std::fread(block + done, 1, size - done, f);
    done += n;
    if (std::ferror(f)) {
      tw_printf("E: Problem reading file.\n");
      rc = TW_E_READ;
      break;
    }
    if (std::feof(f)) {
      // The file shrank after its size was taken.
      if (done < size) rc = TW_E_EOF;
      break;
    }
    if (n == 0) pause_1ms();
  }
  std::fclose(f);
  if (rc != TW_OK) {
    tw_free(block);
    return rc;
  }
  *data_out = block;
  *len_out = static_cast<int64_t>(size);
  return TW_OK;
}

// A name that cannot be statted counts as free to write. The overwrite test comes first, so an
// existing directory gives TW_E_EXISTS unless overwriting is allowed, and TW_E_IS_DIR then.
int tw_check_can_write_file(const char* name, bool allow_overwrite, const char* overwrite_switch) {
  if (name == nullptr) {
    tw_printf("B: %s: filename is NULL!\n", "tw_check_can_write_file");
    return TW_E_BUG;
  }
  tw_stat_t st{};
  if (tw_stat_file(name, &st) != TW_OK) return TW_OK;
  if (!allow_overwrite) {
    tw_printf("E: Refusing to overwrite file \"%s\" (try %s).\n", name, overwrite_switch);
    return TW_E_EXISTS;
  }
  if (st.is_dir) {
    print_not_a_file(name);
    return TW_E_IS_DIR;
  }
  return TW_OK;
}

// Carries on from the last byte accepted after a short write. TW_OK means stdio took all the
// bytes, not that they reached the disk: nothing is flushed or closed here, so a late error can
// still show at fflush or fclose.
int tw_fwrite_fully(FILE* f, const void* data, size_t len, const char* name) {
  if (f == nullptr) {
    tw_printf("B: %s: f is NULL\n", "tw_fwrite_fully");
    return TW_E_BUG;
  }
  if (tw_write_should_fail()) {
    tw_printf("E: Error writing file: %s\n", name);
    return TW_E_WRITE;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    size_t n = std::fwrite(p + done, 1, len - done, f);
    done += n;
    if (std::ferror(f)) {
      tw_printf("E: Error writing file: %s\n", name);
      return TW_E_WRITE;
    }
    if (std::feof(f)) {
      tw_printf("E: EOF writing file: %s\n", name);
      return TW_E_EOF;
    }
    if (n == 0) pause_1ms();
  }
  return TW_OK;
}

namespace {

// The image itself, once the output is open.
struct image_job {
  // Borrowed from the caller of tw_write_output_file; not copied or freed here.
  const void* data;
  size_t len;
};

// Callback for tw_safe_write_with; user must point to an image_job. The directory test is repeated
// because the name may have changed since the first check.
int write_image(FILE* f, const char* name, void* user) {
  const auto* job = static_cast<const image_job*>(user);
  tw_stat_t st{};
  if (tw_stat_file(name, &st) == TW_OK && st.is_dir) {
    print_not_a_file(name);
    return TW_E_IS_DIR;
  }
  return tw_fwrite_fully(f, job->data, job->len, name);
}

}  // namespace

int tw_write_output_file(const char* name, const void* data, size_t len, bool allow_overwrite,
                         const char* overwrite_switch) {
  // Refuses before any output is opened, so a plain refusal costs no writing.
  int rc = tw_check_can_write_file(name, allow_overwrite, overwrite_switch);
  if (rc != TW_OK) return rc;
  // Written whole or not at all: a failure leaves an earlier file as it was.
  image_job job{data, len};
  return tw_safe_write_with(name, allow_overwrite, overwrite_switch, write_image, &job);
}
