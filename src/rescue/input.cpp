#include "rescue/input.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/audio.h"
#include "audio/vio_mem.h"
#include "demod/demod.h"
#include "files/file_io.h"

namespace {

constexpr int LEGAL_RATES[] = {22050, 44100, 48000};

struct sf_holder {
  SNDFILE* f = nullptr;
  int fd = -1;  // the file libsndfile reads, closed after it
  ~sf_holder() {
    if (f) sf_close(f);
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int tr_pass_rate(int rate) {
  int best = LEGAL_RATES[0];
  for (int r : LEGAL_RATES)
    if (std::abs(r - rate) < std::abs(best - rate)) best = r;
  return best;
}

bool tr_load_recording(const std::string& path, std::vector<tr_recording>* out, std::string* err) {
  // Opened here and handed to libsndfile, whose own open refuses names
  // longer than about a kilobyte.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno == ENOENT ? "cannot be read (no such file)"
                           : std::string("cannot be read (") + std::strerror(errno) + ")";
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    *err = "is a directory, not a recording";
    return false;
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    close(fd);
    *err = "is a device, not a recording";
    return false;
  }
  SF_INFO info{};
  sf_holder sf;
  // A pipe is read to its end first (libsndfile seeks in what it reads).
  std::vector<uint8_t> piped;
  tw_vio_mem_t mem{};
  if (S_ISFIFO(st.st_mode)) {
    uint8_t buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      if (piped.size() + static_cast<size_t>(n) > static_cast<size_t>(TW_INPUT_MAX_BYTES)) {
        close(fd);
        *err = "is too large";
        return false;
      }
      piped.insert(piped.end(), buf, buf + n);
    }
    close(fd);
    if (piped.empty()) {
      *err = "is empty";
      return false;
    }
    mem = tw_vio_mem_t{piped.data(), static_cast<int64_t>(piped.size()), 0, 0};
    SF_VIRTUAL_IO vio = {sfcb_get_filelen, sfcb_seek, sfcb_read, sfcb_write, sfcb_tell};
    sf.f = sf_open_virtual(&vio, SFM_READ, &info, &mem);
  } else {
    if (st.st_size == 0) {
      close(fd);
      *err = "is empty";
      return false;
    }
    sf.fd = fd;
    sf.f = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  }
  if (!sf.f) {
    *err = std::string("is not an audio file libsndfile can read (") + sf_strerror(nullptr) + ")";
    return false;
  }
  // The demodulator reads a recording at its own rate, down to two samples
  // per 2400 Hz cycle (a tape image played out at 4800 Hz).
  if (info.samplerate < TW_DEMOD_RATE_MIN) {
    *err = "has a sample rate of " + std::to_string(info.samplerate) + " Hz; at least " +
           std::to_string(TW_DEMOD_RATE_MIN) + " Hz are needed to tell 2400 Hz from 1200 Hz";
    return false;
  }
  if (info.channels < 1 || info.channels > 2) {
    *err = "has " + std::to_string(info.channels) + " channels; a tape recording has one or two";
    return false;
  }
  if (info.frames < 1) {
    *err = "holds no samples";
    return false;
  }
  // The two-hour limit of the decoding runs, at their highest rate.
  const double seconds = static_cast<double>(info.frames) / info.samplerate;
  if (seconds * 48000.0 > static_cast<double>(TW_FRAMES_MAX)) {
    *err = "is longer than " + std::to_string(TW_FRAMES_MAX / 48000 / 60) + " minutes";
    return false;
  }
  const int ch = info.channels;
  // Read in blocks, straight into one buffer per channel. The frame count
  // is the header's word; a few bytes may claim two hours, so no more is
  // set aside than one frame per byte of the file (more than any tape
  // recording's format packs) and a longer file grows as it is read.
  const int64_t file_bytes =
      S_ISFIFO(st.st_mode) ? static_cast<int64_t>(piped.size()) : static_cast<int64_t>(st.st_size);
  const int64_t expect = info.frames < file_bytes ? info.frames : file_bytes;
  std::vector<std::vector<float>> chans(static_cast<size_t>(ch));
  for (auto& c : chans) c.reserve(static_cast<size_t>(expect));
  std::vector<float> block(static_cast<size_t>(65536 * ch));
  for (;;) {
    const sf_count_t got = sf_readf_float(sf.f, block.data(), 65536);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i)
      for (int c = 0; c < ch; ++c) {
        const float v = block[static_cast<size_t>(i * ch + c)];
        chans[static_cast<size_t>(c)].push_back(std::isfinite(v) ? v : 0.0f);
      }
  }
  if (chans[0].empty()) {
    *err = "could not be read (no samples decoded)";
    return false;
  }
  size_t before = out->size();
  for (int c = 0; c < ch; ++c) {
    tr_recording r;
    r.path = path;
    if (ch != 1) r.channel = c == 0 ? "left" : "right";
    r.label = ch == 1 ? path : path + " (" + r.channel + ")";
    r.native_rate = info.samplerate;
    r.rate = tr_pass_rate(info.samplerate);
    r.native = std::move(chans[static_cast<size_t>(c)]);
    float peak = 0;
    for (float v : r.native) peak = std::fmax(peak, std::fabs(v));
    if (ch == 2 && peak < TR_SILENT_PEAK) continue;  // the other channel holds the tape
    out->push_back(std::move(r));
  }
  if (out->size() == before) {
    *err = "is silent";
    return false;
  }
  return true;
}

bool tr_resample(tr_recording* rec, std::string* err) {
  rec->samples.clear();
  if (rec->rate == rec->native_rate) return true;
  const double ratio = static_cast<double>(rec->rate) / rec->native_rate;
  const size_t n = rec->native.size();
  size_t out_len = static_cast<size_t>(std::ceil(static_cast<double>(n) * ratio));
  if (out_len < 1) out_len = 1;
  rec->samples.assign(out_len, 0.0f);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  size_t done = 0;
  soxr_error_t e = soxr_oneshot(rec->native_rate, rec->rate, 1, rec->native.data(), n, nullptr,
                                rec->samples.data(), out_len, &done, &io, &q, nullptr);
  if (e) {
    *err = std::string("resampling failed (") + e + ")";
    rec->samples.clear();
    return false;
  }
  rec->samples.resize(done > 0 ? done : 1);
  return true;
}
