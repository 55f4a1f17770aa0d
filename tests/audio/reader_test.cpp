// The reader gives the samples libsndfile's own whole read gives, planar,
// whichever stretches they are read in and in whatever order; the
// resampler fed in pieces gives what one call over the whole gives.
#include <gtest/gtest.h>
#include <soxr.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "audio/reader.h"
#include "audio/resample.h"
#include "audio/vio_mem.h"
#include "audio_fixtures.h"
#include "common/codes.h"
#include "support/tmpdir.h"

using twtest::make_audio;
using twtest::ramp;

namespace {

// libsndfile's interleaved whole read, the way the programs read before.
std::vector<float> whole(const std::vector<uint8_t>& bytes, SF_INFO* info) {
  tw_vio_mem_t mem{bytes.data(), static_cast<int64_t>(bytes.size()), 0, 0};
  SF_VIRTUAL_IO vio = {sfcb_get_filelen, sfcb_seek, sfcb_read, sfcb_write, sfcb_tell};
  SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, info, &mem);
  std::vector<float> v(static_cast<size_t>(info->frames * info->channels));
  v.resize(static_cast<size_t>(sf_readf_float(sf, v.data(), info->frames) * info->channels));
  sf_close(sf);
  return v;
}

TEST(Reader, StretchesInAnyOrderGiveTheWholeReadsSamples) {
  const struct {
    int format, rate, channels;
  } cases[] = {{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1},
               {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2},
               {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 11025, 2},
               {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 1},
               {SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2}};  // no exact seek: held whole
  const int64_t frames = 200001;
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = make_audio(c.format, c.rate, c.channels, frames, ramp);
    ASSERT_FALSE(bytes.empty()) << c.format;
    SF_INFO info{};
    const std::vector<float> all = whole(bytes, &info);
    tw_reader_t r;
    ASSERT_EQ(tw_reader_open_mem(bytes.data(), static_cast<int64_t>(bytes.size()), &r), TW_OK);
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(r.channels, c.channels);
    const int64_t n = static_cast<int64_t>(all.size()) / c.channels;
    // Backwards, across the chunk size, one frame, past the end.
    const int64_t stretches[][2] = {{150000, 60000}, {0, 1},        {65535, 70000},
                                    {123457, 1},     {n - 10, 100}, {0, n}};
    for (const auto& s : stretches) {
      std::vector<std::vector<float>> planes(static_cast<size_t>(c.channels),
                                             std::vector<float>(static_cast<size_t>(s[1])));
      std::vector<float*> to;
      for (auto& p : planes) to.push_back(p.data());
      if (c.channels == 2) to[0] = nullptr;  // only the channel asked for
      int64_t got = -1;
      ASSERT_EQ(tw_reader_read(&r, s[0], s[1], to.data(), &got), TW_OK);
      ASSERT_EQ(got, std::min(s[1], n - s[0])) << c.format << " at " << s[0];
      for (int ch = c.channels == 2 ? 1 : 0; ch < c.channels; ++ch)
        for (int64_t i = 0; i < got; ++i)
          ASSERT_EQ(planes[static_cast<size_t>(ch)][static_cast<size_t>(i)],
                    all[static_cast<size_t>((s[0] + i) * c.channels + ch)])
              << c.format << " frame " << s[0] + i << " channel " << ch;
    }
  }
}

TEST(Reader, RefusesWhatIsNoRecording) {
  const uint8_t junk[] = "not a recording at all, just some words";
  tw_reader_t r;
  EXPECT_EQ(tw_reader_open_mem(junk, sizeof junk, &r), TW_E_SF_OPEN);
}

TEST(Resampler, PiecesGiveWhatOneCallOverTheWholeGives) {
  std::vector<float> in(300007);
  for (size_t i = 0; i < in.size(); ++i) in[i] = ramp(static_cast<int64_t>(i), 0);
  for (const int from : {96000, 32000, 655350}) {
    const int to = 48000;
    std::vector<float> one(in.size() * to / from + 64);
    size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    ASSERT_EQ(soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, one.data(), one.size(),
                           &done, &io, &q, nullptr),
              nullptr);
    one.resize(done);
    tw_resampler_t r;
    ASSERT_EQ(tw_resampler_open(from, to, &r), TW_OK);
    std::vector<float> pieces;
    for (size_t at = 0; at < in.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, in.size() - at);
      ASSERT_EQ(tw_resampler_push(&r, in.data() + at, n, at + n == in.size(), &pieces), TW_OK);
    }
    EXPECT_EQ(pieces, one) << from;
  }
}

}  // namespace

// Reading on delivers the frames in file order, only the chosen planes,
// and falls short only where a cut file ends: what a header promises but
// the bytes do not hold is never made up.
TEST(Reader, ReadingOnStopsWhereACutFileEnds) {
  auto bytes = make_audio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 5000, ramp);
  SF_INFO info{};
  const std::vector<float> all = whole(bytes, &info);
  for (const int64_t cut : {int64_t{5000}, int64_t{3001}}) {
    std::vector<uint8_t> b(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                              bytes.size() - (5000 - cut) * 4));
    tw_reader_t r;
    ASSERT_EQ(tw_reader_open_mem(b.data(), static_cast<int64_t>(b.size()), &r), TW_OK);
    std::vector<float> right(5000, -9.0f);
    float* to[2] = {nullptr, right.data()};
    int64_t got = 0, total = 0;
    for (const int64_t step : {int64_t{1}, int64_t{999}, int64_t{70000}}) {
      ASSERT_EQ(tw_reader_read_on(&r, step, to, &got), TW_OK);
      total += got;
      to[1] += got;
    }
    ASSERT_EQ(total, cut);
    for (int64_t i = 0; i < cut; ++i)
      ASSERT_EQ(right[static_cast<size_t>(i)], all[static_cast<size_t>(i * 2 + 1)]) << i;
    EXPECT_EQ(right[static_cast<size_t>(cut < 5000 ? cut : 4999)], cut < 5000 ? -9.0f : all[9999]);
  }
}

// A file that is no recording is closed once, by libsndfile: a second close
// would close the file another thread opened under the same number since
// (in a batch, a recording beside it then failed with "Bad file descriptor").
TEST(Reader, ARefusedFileIsClosedOnceAndNoOtherWithIt) {
  tw_test_tmpdir dir;
  std::ofstream(dir.file("junk.wav")) << "no recording, only words that read as no format at all";
  std::ofstream(dir.file("other")) << "x";
  const int fd = open(dir.file("junk.wav").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int other = -1;
  {
    tw_reader_t r;
    EXPECT_EQ(tw_reader_open_fd(fd, &r), TW_E_SF_OPEN);
    other = open(dir.file("other").c_str(), O_RDONLY | O_CLOEXEC);  // takes the freed number
    ASSERT_GE(other, 0);
  }
  EXPECT_NE(fcntl(other, F_GETFD), -1) << "the reader closed a file it did not own";
  close(other);
}
