#include "rescue/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "audio/resample.h"
#include "common/codes.h"
#include "demod/demod.h"
#include "files/file_io.h"

namespace {

constexpr int LEGAL_RATES[] = {22050, 44100, 48000};
// Frames read at a time from a file (each way of reading uses the same).
constexpr int64_t CHUNK = 65536;

// Native frames [first, first + count) of the recording's channel.
int read_native(const tr_recording& rec, int64_t first, int64_t count, std::vector<float>* out) {
  out->clear();
  first = std::max<int64_t>(first, 0);
  count = std::min(count, rec.frames - first);
  if (count <= 0) return TW_OK;
  tr_source& s = *rec.source;
  if (!s.from_file) {
    out->assign(s.held.begin() + first, s.held.begin() + first + count);
  } else {
    out->resize(static_cast<size_t>(count));
    std::vector<float*> to(static_cast<size_t>(s.reader.channels), nullptr);
    to[static_cast<size_t>(rec.source_channel)] = out->data();
    int64_t got = 0;
    std::lock_guard<std::mutex> hold(s.lock);
    const int rc = tw_reader_read(&s.reader, first, count, to.data(), &got);
    if (rc != TW_OK) return rc;
    out->resize(static_cast<size_t>(got));
  }
  for (float& v : *out)
    if (!std::isfinite(v)) v = 0.0f;
  return TW_OK;
}

}  // namespace

int tr_pass_rate(int rate) {
  int best = LEGAL_RATES[0];
  for (int r : LEGAL_RATES)
    if (std::abs(r - rate) < std::abs(best - rate)) best = r;
  return best;
}

namespace {

// The frames at the passes' rate that `frames` native ones give.
int64_t pass_frames_of(int64_t frames, int native, int rate) {
  if (native == rate) return frames;
  return std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(static_cast<double>(frames) * rate / native)));
}

}  // namespace

tr_recording tr_recording_of(std::string label, int rate, std::vector<float> samples) {
  tr_recording r;
  r.path = r.label = std::move(label);
  r.native_rate = rate;
  r.rate = tr_pass_rate(rate);
  r.frames = static_cast<int64_t>(samples.size());
  r.pass_frames = pass_frames_of(r.frames, r.native_rate, r.rate);
  r.source = std::make_shared<tr_source>();
  r.source->held = std::move(samples);
  return r;
}

bool tr_load_recording(const std::string& path, std::vector<tr_recording>* out, std::string* err) {
  // Opened here and handed to libsndfile, whose own open refuses names
  // longer than about a kilobyte.
  // A FIFO without a writer is waited for, visibly.
  const int fd = tw_open_fd(path.c_str(), O_RDONLY);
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
  auto src = std::make_shared<tr_source>();
  src->from_file = true;
  int rc;
  // A pipe is read to its end first (libsndfile seeks in what it reads).
  if (S_ISFIFO(st.st_mode)) {
    uint8_t buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      if (src->bytes.size() + static_cast<size_t>(n) > static_cast<size_t>(TW_INPUT_MAX_BYTES)) {
        close(fd);
        *err = "is too large";
        return false;
      }
      src->bytes.insert(src->bytes.end(), buf, buf + n);
    }
    close(fd);
    if (src->bytes.empty()) {
      *err = "is empty";
      return false;
    }
    rc = tw_reader_open_mem(src->bytes.data(), static_cast<int64_t>(src->bytes.size()),
                            &src->reader);
  } else {
    if (st.st_size == 0) {
      close(fd);
      *err = "is empty";
      return false;
    }
    rc = tw_reader_open_fd(fd, &src->reader);
  }
  if (rc != TW_OK) {
    *err = std::string("is not an audio file libsndfile can read (") + sf_strerror(nullptr) + ")";
    return false;
  }
  const tw_reader_t& info = src->reader;
  // The demodulator reads a recording at its own rate, down to two samples
  // per 2400 Hz cycle (a tape image played out at 4800 Hz).
  if (info.rate < TW_DEMOD_RATE_MIN) {
    *err = "has a sample rate of " + std::to_string(info.rate) + " Hz; at least " +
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
  // The two-hour limit of the decoding runs, in samples at the passes' rate.
  const int rate = tr_pass_rate(info.rate);
  if (pass_frames_of(info.frames, info.rate, rate) > TW_FRAMES_MAX * rate / 48000) {
    *err = "is longer than " + std::to_string(TW_FRAMES_MAX / 48000 / 60) + " minutes";
    return false;
  }
  // One read through, for the peak of each channel: the tape may be on
  // one channel only. Lossy files learn their true length here.
  const int ch = info.channels;
  std::vector<float> peak(static_cast<size_t>(ch), 0.0f);
  {
    std::vector<std::vector<float>> buf(static_cast<size_t>(ch), std::vector<float>(CHUNK));
    std::vector<float*> to;
    for (auto& b : buf) to.push_back(b.data());
    int64_t at = 0, got = 0;
    do {
      if ((rc = tw_reader_read(&src->reader, at, CHUNK, to.data(), &got)) != TW_OK) {
        *err = rc == TW_E_OOM ? "could not be read (out of memory)" : "could not be read";
        return false;
      }
      for (int c = 0; c < ch; ++c)
        for (int64_t i = 0; i < got; ++i) {
          const float v = buf[static_cast<size_t>(c)][static_cast<size_t>(i)];
          if (std::isfinite(v))
            peak[static_cast<size_t>(c)] = std::fmax(peak[static_cast<size_t>(c)], std::fabs(v));
        }
      at += got;
    } while (got > 0);
    if (at == 0) {
      *err = "could not be read (no samples decoded)";
      return false;
    }
    src->reader.frames = at;  // what it holds, whatever its header said
  }
  const size_t before = out->size();
  for (int c = 0; c < ch; ++c) {
    if (ch == 2 && peak[static_cast<size_t>(c)] < TR_SILENT_PEAK) continue;  // the other holds it
    tr_recording r;
    r.path = path;
    if (ch != 1) r.channel = c == 0 ? "left" : "right";
    r.label = ch == 1 ? path : path + " (" + r.channel + ")";
    r.native_rate = info.rate;
    r.rate = rate;
    r.frames = src->reader.frames;
    r.pass_frames = pass_frames_of(r.frames, r.native_rate, r.rate);
    r.source = src;
    r.source_channel = c;
    out->push_back(std::move(r));
  }
  if (out->size() == before) {
    *err = "is silent";
    return false;
  }
  return true;
}

int tr_read(const tr_recording& rec, int rate, int64_t first, int64_t count,
            std::vector<float>* out) {
  if (rate == rec.native_rate) return read_native(rec, first, count, out);
  out->clear();
  first = std::max<int64_t>(first, 0);
  count = std::min(count, rec.pass_frames - first);
  if (count <= 0) return TW_OK;
  // The two rates meet every `in` native frames and `step` output ones;
  // the piece starts on that grid, a little before it is needed, so the
  // filter has settled where the piece begins.
  const int64_t g = std::gcd(rec.native_rate, rate);
  const int64_t in = rec.native_rate / g, step = rate / g;
  const int64_t pad = rec.native_rate / 20 + in;
  const auto native_at = [&](int64_t k) {
    return static_cast<int64_t>(static_cast<double>(k) * rec.native_rate / rate);
  };
  const int64_t n0 = std::max<int64_t>(0, native_at(first) - pad) / in * in;
  const int64_t n1 = std::min(rec.frames, native_at(first + count) + pad);
  const int64_t o0 = n0 / in * step;
  tw_resampler_t rs;
  int rc = tw_resampler_open(rec.native_rate, rate, &rs);
  if (rc != TW_OK) return rc;
  std::vector<float> native, res;
  res.reserve(static_cast<size_t>(count + (first - o0)) + 4096);
  for (int64_t at = n0; at < n1; at += CHUNK) {
    const int64_t n = std::min(CHUNK, n1 - at);
    if ((rc = read_native(rec, at, n, &native)) != TW_OK) return rc;
    if ((rc = tw_resampler_push(&rs, native.data(), native.size(), at + n >= rec.frames, &res)) !=
        TW_OK)
      return rc;
    if (static_cast<int64_t>(native.size()) < n) break;
  }
  const int64_t from = first - o0;
  const int64_t have = std::min<int64_t>(count, static_cast<int64_t>(res.size()) - from);
  if (have > 0) out->assign(res.begin() + from, res.begin() + from + have);
  return TW_OK;
}
