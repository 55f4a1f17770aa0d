#include "audio/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "audio/vio_mem.h"
#include "common/codes.h"

namespace {

// Formats whose frames libsndfile finds exactly by seeking.
bool seeks_exactly(int format) {
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) return true;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return true;
    default: return false;
  }
}

int opened(tw_reader_t* r, const SF_INFO& info) {
  if (!r->sf) return TW_E_SF_OPEN;
  r->rate = info.samplerate;
  r->channels = info.channels;
  r->frames = info.frames;
  r->exact_seek = seeks_exactly(info.format) && info.seekable;
  r->pos = 0;
  return TW_OK;
}

constexpr int64_t CHUNK = 65536;

// Reads up to `count` frames from where libsndfile stands into r->scratch.
int64_t read_on(tw_reader_t* r, int64_t count) {
  r->scratch.resize(static_cast<size_t>(std::min(count, CHUNK) * r->channels));
  const sf_count_t got = sf_readf_float(r->sf, r->scratch.data(), std::min(count, CHUNK));
  return got > 0 ? got : 0;
}

void spread(const float* inter, int channels, int64_t n, float* const* out, int64_t at) {
  for (int c = 0; c < channels; ++c) {
    if (!out[c]) continue;
    float* o = out[c] + at;
    for (int64_t i = 0; i < n; ++i) o[i] = inter[i * channels + c];
  }
}

}  // namespace

tw_reader_t::~tw_reader_t() {
  if (sf) sf_close(sf);
}

int tw_reader_open_fd(int fd, tw_reader_t* r) {
  // libsndfile owns the descriptor: sf_close closes it, and a failed open
  // closes it whatever it was told. A second close of ours would close
  // whatever file another thread had opened under the same number since.
  SF_INFO info{};
  r->sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  return opened(r, info);
}

int tw_reader_open_mem(const uint8_t* data, int64_t len, tw_reader_t* r) {
  r->mem = tw_vio_mem_t{data, len, 0, 0};
  SF_VIRTUAL_IO vio = {sfcb_get_filelen, sfcb_seek, sfcb_read, sfcb_write, sfcb_tell};
  SF_INFO info{};
  r->sf = sf_open_virtual(&vio, SFM_READ, &info, &r->mem);
  return opened(r, info);
}

int tw_reader_read(tw_reader_t* r, int64_t first, int64_t count, float* const* out, int64_t* got) {
  *got = 0;
  if (first < 0 || count <= 0 || first >= r->frames) return TW_OK;
  count = std::min(count, r->frames - first);
  try {
    if (!r->exact_seek) {
      if (!r->held_read) {
        // Decoded from the start once; what a lossy file claims as its
        // length may be more than it holds.
        r->held_read = true;
        sf_seek(r->sf, 0, SEEK_SET);
        for (int64_t n; (n = read_on(r, CHUNK)) > 0;)
          r->held.insert(r->held.end(), r->scratch.begin(),
                         r->scratch.begin() + static_cast<std::ptrdiff_t>(n * r->channels));
        r->frames = static_cast<int64_t>(r->held.size()) / r->channels;
        count = std::min(count, r->frames - first);
        if (count <= 0) return TW_OK;
      }
      spread(r->held.data() + first * r->channels, r->channels, count, out, 0);
      *got = count;
      return TW_OK;
    }
  } catch (const std::bad_alloc&) {
    return TW_E_OOM;
  }
  if (first != r->pos) {
    if (sf_seek(r->sf, first, SEEK_SET) != first) return TW_E_SF_READ;
    r->pos = first;
  }
  return tw_reader_read_on(r, count, out, got);
}

int tw_reader_read_on(tw_reader_t* r, int64_t count, float* const* out, int64_t* got) {
  *got = 0;
  try {
    while (*got < count) {
      const int64_t n = read_on(r, count - *got);
      if (n == 0) break;
      spread(r->scratch.data(), r->channels, n, out, *got);
      *got += n;
      r->pos += n;
    }
  } catch (const std::bad_alloc&) {
    return TW_E_OOM;
  }
  return TW_OK;
}
