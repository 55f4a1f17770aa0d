/*
 * Tests the audio loading step and the in-memory file callbacks that libsndfile reads through.
 * Recordings are built in memory from a ramp whose value at any index is known, then decoded, and
 * the samples, the vector buffer, the printed text and the return code are checked together.
 * Damaged streams are compared with a plain frame-by-frame reader kept here as a reference.
 * Allocation failures are switched on by a global counter that each test sets back to 0 right
 * after the decode. A successful decode has to be paired with tw_audio_free.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_fixtures.h"
#include "audio/vio_mem.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/progress.h"

using twtest::decode;
using twtest::make_audio;
using twtest::ramp;

namespace {

const int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

TEST(Decode, FormatsAndRatesDeliverTheExactSamples) {
  struct fmt {
    int format;
    const char* what;
  };
  const fmt formats[] = {{kWav16, "wav16"},
                         {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "wavfloat"},
                         {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac"}};
  for (const fmt& f : formats) {
    for (int rate : {22050, 44100, 48000}) {
      const int64_t n = 10007;  // several read blocks and a ragged last row
      std::vector<uint8_t> bytes = make_audio(f.format, rate, 1, n, ramp);
      ASSERT_FALSE(bytes.empty());
      tw_audio_t a = {};
      auto r = decode(bytes, &a);
      ASSERT_EQ(r.rc, TW_OK) << f.what << " " << rate << r.out;
      EXPECT_EQ(r.out, "Decoding \"tape.wav\":\n  mono, 10007 slices: done.\n  Swizzling: done.\n");
      EXPECT_EQ(a.pcm.rate, rate);
      EXPECT_EQ(a.pcm.channels, 1);
      ASSERT_EQ(a.frames, n);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a.samples) % TW_ALIGN, 0u);
      // Counts mismatches so that only the first three of a format and rate are reported, not up
      // to 10007 of them.
      int bad = 0;
      for (int64_t i = 0; i < n; ++i)
        if (a.samples[i] != ramp(i, 0) && bad++ < 3)
          ADD_FAILURE() << f.what << " " << rate << " sample " << i;
      // The vector buffer carries the same samples behind 1000 margin rows.
      EXPECT_EQ(a.vec.type, 1);
      EXPECT_EQ(a.vec.offset, 1000);
      EXPECT_EQ(a.vec.count, n);
      EXPECT_EQ(a.vec.rows, 2000 + (n + 7) / 8);
      // The buffer holds eight lanes side by side, each a consecutive stretch of lane_len samples.
      // Sample 5 of lane 3 is therefore in row 1000 + 5, column 3, which is element 8043, and
      // equals sample 3 * lane_len + 5 of the plain array.
      const int64_t ll = a.vec.lane_len;
      EXPECT_EQ(a.vec.data[(1000 + 5) * 8 + 3], a.samples[3 * ll + 5]);
      tw_audio_free(&a);
      EXPECT_EQ(a.samples, nullptr);
    }
  }
}

TEST(Decode, StereoLeftAndRightChannel) {
  std::vector<uint8_t> bytes = make_audio(kWav16, 48000, 2, 3000, ramp);
  for (int ch : {0, 1}) {
    tw_audio_t a = {};
    auto r = decode(bytes, &a, ch);
    ASSERT_EQ(r.rc, TW_OK) << r.out;
    EXPECT_NE(r.out.find("  stereo, 3000 slices: done.\n"), std::string::npos) << r.out;
    EXPECT_EQ(a.pcm.channels, 2);
    // The ramp depends on the channel, so picking the wrong one shows up here; the assertion stops
    // at the first difference.
    for (int64_t i = 0; i < 3000; ++i) ASSERT_EQ(a.samples[i], ramp(i, ch)) << ch << " " << i;
    tw_audio_free(&a);
  }
}

// Each case fails at one step of the loading. The case with both a wrong rate and three channels
// fixes the order of the checks: the rate is reported first.
TEST(Decode, BadInputsGiveTheirMessageAndCode) {
  std::vector<uint8_t> wav = make_audio(kWav16, 44100, 1, 1000, ramp);
  std::vector<uint8_t> junk(1000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7 + 3);
  struct c {
    const char* what;
    std::vector<uint8_t> bytes;
    int channel;
    int rc;
    std::string out;  // whole output, or its start when ending in '*'
  };
  const std::string open_fail = "B: tw_decode_audio: sf_open_virtual failed [";
  const c cases[] = {
      {"empty", {}, 0, TW_E_SF_OPEN, open_fail + "*"},
      {"not audio", junk, 0, TW_E_SF_OPEN, open_fail + "*"},
      {"header cut", std::vector<uint8_t>(wav.begin(), wav.begin() + 20), 0, TW_E_SF_OPEN,
       open_fail + "*"},
      {"32000 Hz, three channels", make_audio(kWav16, 32000, 3, 10, ramp), 0, TW_E_RATE,
       "W: tw_test_rate_legal: bad sample rate (32000)\n"
       "E: File has illegal sample rate (32000). Aborting.\n"},
      {"three channels", make_audio(kWav16, 22050, 3, 10, ramp), 0, TW_E_CHANNELS,
       "E: File has number of channels > 2 (3). Aborting.\n"},
      {"right on mono", wav, 1, TW_E_CHANNEL_SEL,
       "E: Right channel selected on mono input file. Aborting.\n"},
      {"zero frames", make_audio(kWav16, 44100, 1, 0, ramp), 0, TW_E_NO_FRAMES,
       "Decoding \"tape.wav\":\n  mono, 0 slices: E: libsndfile produced no frames. Aborting.\n"},
      {"header only", std::vector<uint8_t>(wav.begin(), wav.begin() + 44), 0, TW_E_NO_FRAMES,
       "Decoding \"tape.wav\":\n  mono, 0 slices: E: libsndfile produced no frames. Aborting.\n"},
  };
  for (const c& x : cases) {
    tw_audio_t a;
    // Fills the struct with a pattern, so the null pointer and zero type checked below can only
    // have been written by decode, even when it gives up before reading a frame.
    std::memset(&a, 0x5a, sizeof a);
    auto r = decode(x.bytes, &a, x.channel);
    EXPECT_EQ(r.rc, x.rc) << x.what;
    if (!x.out.empty() && x.out.back() == '*') {
      // Compares only the part before the '*', since the rest is libsndfile's own wording and can
      // differ between versions.
      EXPECT_EQ(r.out.compare(0, x.out.size() - 1, x.out, 0, x.out.size() - 1), 0) << r.out;
      EXPECT_EQ(r.out.back(), '\n');
      // The first newline is also the last character, so the message is a single line.
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
      // The prefix is one shorter than x.out, and a closing bracket and newline add two, which
      // makes x.out.size() + 1 with no library text. Anything longer has some text between the
      // brackets.
      EXPECT_GT(r.out.size(), x.out.size() + 1) << "library text missing: " << r.out;
    } else {
      EXPECT_EQ(r.out, x.out) << x.what;
    }
    EXPECT_EQ(a.samples, nullptr) << x.what;
    EXPECT_EQ(a.vec.type, 0) << x.what;
  }
}

// The data chunk claims more bytes than the file has: libsndfile decodes
// what is there; nothing is read past the block (the sanitizer build
// checks that).
TEST(Decode, DataChunkLongerThanTheFile) {
  std::vector<uint8_t> wav = make_audio(kWav16, 44100, 1, 1000, ramp);
  // The offsets used below hold only if the data chunk follows a plain 36-byte start, so that is
  // checked first.
  ASSERT_EQ(std::memcmp(&wav[36], "data", 4), 0);
  // The file really has 1000 samples of 2 bytes, so the size claims 4000 bytes too many. The copy
  // uses the machine's byte order, which matches WAV on a little-endian host.
  uint32_t claimed = 2000 + 4000;
  std::memcpy(&wav[40], &claimed, 4);
  tw_audio_t a = {};
  auto r = decode(wav, &a);
  ASSERT_EQ(r.rc, TW_OK) << r.out;
  ASSERT_EQ(a.frames, 1000);
  for (int64_t i = 0; i < 1000; ++i) ASSERT_EQ(a.samples[i], ramp(i, 0));
  tw_audio_free(&a);
}

// FLAC announces its length in the stream header; patching it makes the
// library promise frames it cannot deliver.
std::vector<uint8_t> flac_claiming(int64_t real, uint64_t claimed) {
  std::vector<uint8_t> f = make_audio(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, real, ramp);
  // Bytes 18..25: 20 bits rate, 3 channels, 5 bits depth, 36 bits length.
  uint64_t v = 0;
  // Reads the eight bytes as one big-endian number, which puts the 36-bit length in the lowest
  // bits.
  for (int i = 18; i < 26; ++i) v = v << 8 | f[i];
  // Clears only the length and leaves rate, channels and depth as they were. The claimed count is
  // not masked, so it has to stay below 2^36 or it would spill into the depth bits.
  v = (v & ~((uint64_t{1} << 36) - 1)) | claimed;
  // Writes the number back from its lowest byte, so the loop runs from 25 down to 18.
  for (int i = 25; i >= 18; --i, v >>= 8) f[i] = static_cast<uint8_t>(v);
  return f;
}

TEST(Decode, FrameCountLimit) {
  // Exactly the limit passes the check and reaches the allocation (made to
  // fail here so the test stays small); one more is refused.
  tw_audio_t a = {};
  // Makes the first allocation fail. Both streams hold only 100 real frames, so the two results
  // depend on the count in the header and not on the audio.
  tw_alloc_fail_at(1);
  auto r = decode(flac_claiming(100, TW_FRAMES_MAX), &a);
  tw_alloc_fail_at(0);
  EXPECT_EQ(r.rc, TW_E_OOM);
  EXPECT_EQ(
      r.out,
      "Decoding \"tape.wav\":\n  mono, 345600000 slices: E: Out of memory reading audio file.\n");

  r = decode(flac_claiming(100, TW_FRAMES_MAX + 1), &a);
  EXPECT_EQ(r.rc, TW_E_TOO_MANY_FRAMES);
  EXPECT_EQ(r.out,
            "Decoding \"tape.wav\":\n  mono, 345600001 slices: "
            "E: libsndfile produced too many frames. Aborting.\n");
  EXPECT_EQ(a.samples, nullptr);
}

// Decodes frame by frame exactly as described for the display, to compare
// the block-reading decoder against.
std::string frame_by_frame_reference(const std::vector<uint8_t>& bytes, bool progress) {
  // Uses the same callbacks as the decoder, so mem.pos is the byte position that libsndfile had
  // reached, and the truncation message can print it. The console is captured in here, so callers
  // get this text before they call decode. The text says "mono", so it fits one-channel input
  // only.
  tw_vio_mem_t mem = {bytes.data(), static_cast<int64_t>(bytes.size()), 0, 0};
  SF_VIRTUAL_IO vio = {sfcb_get_filelen, sfcb_seek, sfcb_read, sfcb_write, sfcb_tell};
  SF_INFO info = {};
  SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, &info, &mem);
  if (!sf) return "open failed";
  tw_console_capture_begin();
  tw_printf("Decoding \"%s\":\n  %s, %lld slices: ", "tape.wav", "mono",
            static_cast<long long>(info.frames));
  // Reserves three columns that each percentage then overwrites with backspaces.
  if (progress) tw_printf("   ");
  bool failed = false;
  // Trusts the announced frame count, so a stream that ends early shows up as a read of less than
  // one frame, with i the first frame that is missing.
  for (int64_t i = 0; i < info.frames; ++i) {
    float frame[2];
    if (sf_readf_float(sf, frame, 1) < 1) {
      tw_printf("\nE: libsndfile's sf_readf_double() was truncated (pos is 0x%llx, i=%lld) [%s]\n",
                static_cast<unsigned long long>(mem.pos), static_cast<long long>(i),
                sf_strerror(sf));
      failed = true;
      break;
    }
    tw_print_progress(progress, i, info.frames, 1.0f, 0);
  }
  // Steps back over the percentage before "done.". It is printed after a failure too, so with
  // progress on the backspaces follow the error line, and the decoder has to do the same.
  if (progress) tw_printf("\b\b\b");
  if (!failed) tw_printf("done.\n");
  sf_close(sf);
  return tw_console_capture_end();
}

// A decoder that reads in blocks learns of the end later than one that reads single frames, yet
// has to report the same frame index and byte position, with and without progress.
TEST(Decode, TruncatedStreamReportsLikeAFrameByFrameRead) {
  std::vector<uint8_t> full = make_audio(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 20000, ramp);
  struct c {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const c cases[] = {
      {"cut in half", std::vector<uint8_t>(full.begin(), full.begin() + full.size() / 2)},
      {"length overstated", flac_claiming(5000, 6000)},
  };
  for (const c& x : cases) {
    for (bool progress : {false, true}) {
      std::string want = frame_by_frame_reference(x.bytes, progress);
      // Makes sure the reference itself hit the truncation; otherwise two complete reads would
      // agree and prove nothing.
      ASSERT_NE(want.find("was truncated"), std::string::npos) << x.what << want;
      tw_audio_t a = {};
      auto r = decode(x.bytes, &a, 0, progress);
      EXPECT_EQ(r.rc, TW_E_SF_READ) << x.what;
      EXPECT_EQ(r.out, want) << x.what;
      EXPECT_EQ(a.samples, nullptr);
      EXPECT_EQ(a.vec.type, 0);
    }
  }
}

TEST(Decode, ProgressMatchesAFrameByFrameRead) {
  std::vector<uint8_t> wav = make_audio(kWav16, 22050, 1, 12345, ramp);
  std::string want = frame_by_frame_reference(wav, true);
  tw_audio_t a = {};
  auto r = decode(wav, &a, 0, true);
  ASSERT_EQ(r.rc, TW_OK);
  // Compares only the start, because decode goes on to print its swizzling line.
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  // The last index shown is 12344 of 12345, or 99.99 percent, which prints as 99, so 100% never
  // appears.
  EXPECT_NE(want.find("\b\b\b99%"), std::string::npos);
  EXPECT_EQ(want.find("100%"), std::string::npos);
  tw_audio_free(&a);
}

TEST(Decode, DisplayNameStartsAfterTheLastBackslash) {
  std::vector<uint8_t> wav = make_audio(kWav16, 44100, 1, 10, ramp);
  // Only a backslash cuts the name; forward slashes stay in it, and a trailing backslash leaves an
  // empty name. The audio comes from memory, so none of these paths has to exist.
  const char* cases[][2] = {{"C:\\tapes\\side a\\game.wav", "game.wav"},
                            {"tapes/side a/game.wav", "tapes/side a/game.wav"},
                            {"dir\\", ""}};
  for (auto& c : cases) {
    tw_audio_t a = {};
    auto r = decode(wav, &a, 0, false, c[0]);
    ASSERT_EQ(r.rc, TW_OK);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("Decoding \"") + c[1] + "\":");
    tw_audio_free(&a);
  }
}

TEST(Decode, VectorBufferFailureReleasesEverything) {
  std::vector<uint8_t> wav = make_audio(kWav16, 44100, 1, 100, ramp);
  tw_audio_t a = {};
  tw_alloc_fail_at(2);  // the samples succeed, the vector data fails
  auto r = decode(wav, &a);
  tw_alloc_fail_at(0);
  EXPECT_EQ(r.rc, TW_E_OOM);
  // "done." comes first because all samples had been read when the second allocation failed; they
  // must be released again, not handed to the caller.
  EXPECT_NE(r.out.find("done.\nE: Out of memory allocating vector data.\n"), std::string::npos);
  EXPECT_EQ(a.samples, nullptr);
  EXPECT_EQ(a.frames, 0);
}

TEST(MemoryFile, SeekClampsAndReadStopsAtTheEnd) {
  const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  tw_vio_mem_t m = {bytes, 10, 0, 0};
  struct c {
    sf_count_t off;
    int whence;
    sf_count_t want;
  };
  // The seeks form a chain, each starting where the one before ended: 4, then 4 + 3 = 7, 10 - 2 =
  // 8, 15 held at 10, -1 held at 0, 20 held at 10, and 10 - 3 = 7. The reads below depend on that
  // final 7.
  const c seeks[] = {{4, SEEK_SET, 4},   {3, SEEK_CUR, 7},   {-2, SEEK_END, 8}, {5, SEEK_END, 10},
                     {-11, SEEK_CUR, 0}, {20, SEEK_SET, 10}, {-3, 99, 7}};  // 99: as SEEK_CUR
  for (const c& s : seeks) {
    EXPECT_EQ(sfcb_seek(s.off, s.whence, &m), s.want);
    EXPECT_EQ(sfcb_tell(&m), s.want);
  }
  EXPECT_EQ(sfcb_get_filelen(&m), 10);
  uint8_t buf[16] = {};
  EXPECT_EQ(sfcb_read(buf, 16, &m), 3);  // from 7: only 7, 8, 9
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[2], 9);
  EXPECT_EQ(sfcb_read(buf, 4, &m), 0);
  tw_console_capture_begin();
  EXPECT_EQ(sfcb_read(buf, -1, &m), 0);
  EXPECT_EQ(tw_console_capture_end(),
            "\nsfcb_read: insane libsndfile somehow requested negative num bytes\n");
}

TEST(MemoryFile, WriteAppendsGrowsAndRefusesOversizedWrites) {
  const uint8_t orig[4] = {1, 2, 3, 4};
  tw_vio_mem_t m = {orig, 4, 4, 0};
  const uint8_t more[3] = {5, 6, 7};
  EXPECT_EQ(sfcb_write(more, 3, &m), 3);
  ASSERT_NE(m.data, orig);  // the caller's block was copied, not taken over
  EXPECT_EQ(m.len, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(m.data[i], i + 1);
  EXPECT_EQ(orig[3], 4);

  tw_console_capture_begin();
  // The source has only three bytes, so the size has to be refused before anything is copied.
  EXPECT_EQ(sfcb_write(more, TW_FRAMES_MAX + 1, &m), 0);
  // Here the position breaks the limit, as 345599999 + 2 is 345600001. The 9 in the message is the
  // length 7 plus the 2 new bytes.
  m.pos = TW_FRAMES_MAX - 1;
  EXPECT_EQ(sfcb_write(more, 2, &m), 0);
  EXPECT_EQ(tw_console_capture_end(),
            "\nsfcb_write: insane libsndfile somehow tried to write 345600001 bytes\n"
            "\nsfcb_write: tried to write more total audio frames than are allowed "
            "(9 vs. 345600000)\n");
  // After the first write m.data is a block from the program's allocator, no longer the caller's
  // array, so it is freed here; the cast is needed because the field is a const pointer.
  tw_free(const_cast<uint8_t*>(m.data));
}

TEST(MemoryFile, WriteBehindABorrowedBlockLongerThanOneStep) {
  // The loaded file is not ours and may hold more than one growth step.
  const int64_t n = 2500000;
  std::vector<uint8_t> orig(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) orig[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  tw_vio_mem_t m = {orig.data(), n, n, 0};
  const uint8_t more[3] = {5, 6, 7};
  EXPECT_EQ(sfcb_write(more, 3, &m), 3);
  EXPECT_EQ(m.len, n + 3);
  // The new block has to hold the 2500000 borrowed bytes as well as the three new ones; the checks
  // below look at the last byte of each part.
  EXPECT_GE(m.cap, m.len);
  EXPECT_EQ(m.data[n - 1], orig[static_cast<size_t>(n - 1)]);
  EXPECT_EQ(m.data[n + 2], 7);
  tw_free(const_cast<uint8_t*>(m.data));
}

}  // namespace
