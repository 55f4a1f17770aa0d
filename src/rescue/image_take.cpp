/*
 * Recognises a tape image by its first bytes and turns it into a take that needs no demodulating.
 * tr_is_image only peeks at the file; tr_load_image reads it, frames it into the run's stream and
 * fills in a recording without samples. tr_decode_image yields an empty, successful run.
 */
#include "rescue/image_take.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/codes.h"
#include "rescue/stretches.h"
#include "tape/framing.h"
#include "tape/image.h"

bool tr_is_image(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[22] = {};
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n <= 0) return false;
  const size_t len = static_cast<size_t>(n);
  auto starts = [&](const char* magic, size_t m) {
    // A file shorter than the magic cannot match; UEF's ten bytes include the closing NUL.
    return len >= m && std::memcmp(head, magic, m) == 0;
  };
  // gzip holds a UEF or a FREXOZ; FREXO text opens with comment lines or
  // its header line. No audio format the recordings come in starts so.
  return starts("UEF File!", 10) || starts("\x1f\x8b", 2) || starts("Compressed Square Wave", 22) ||
         starts("#", 1) || starts("frexo ", 6);
}

bool tr_load_image(const std::string& path, tr_recording* rec, tr_pass_run* run, std::string* note,
                   std::string* err) {
  tw_tape_image_t image;
  std::string why;
  const int rc = tw_tape_read_image(path.c_str(), &image, &why);
  if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) {
    *err = why.empty() ? std::string("not a tape image") : why;
    return false;
  }
  note->clear();
  if (rc == TW_E_IMAGE_DAMAGED) *note = why;
  *run = tr_pass_run{};
  tw_tape_frame_image(image, &run->stream);
  // A refusal here leaves *run already overwritten but *rec untouched.
  if (run->stream.rate <= 0) {
    *err = "the image gives no sample rate";
    return false;
  }
  run->code = TW_OK;
  run->count = static_cast<int64_t>(run->stream.duration);
  *rec = tr_recording{};
  rec->path = path;
  rec->label = path;
  // With both rates equal, tr_resample returns early instead of resampling an empty buffer.
  rec->native_rate = run->stream.rate;
  rec->rate = run->stream.rate;
  tr_stretches_of_image(image, run);
  return true;
}

void tr_decode_image(const tr_recording&, const tr_pass_variant&, tr_pass_run* run) {
  run->code = TW_OK;
  // Drops any stream *run held, so a loaded image's run would lose its blocks.
  run->stream = tw_tape_stream_t{};
}
