/*
 * Tests the inspection WAV writer at two levels. The first tests call the libsndfile callbacks
 * directly on a temporary stream and check that the position and furthest end kept in the private
 * struct agree with the stream. The later ones take a slot through its life: prepare it, open it
 * with tw_inspect_file_init, append samples, close, and read the file back. Console capture is
 * started before a call whose messages are checked, since their wording is pinned along with the
 * return code.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "inspect/inspect.h"
#include "inspect/writers.h"
#include "inspect_fixture.h"

namespace {

// The callbacks over a plain temporary stream, without libsndfile.
class InspectCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = {};
    p_.f = std::tmpfile();
    // A fatal failure here makes gtest skip the test body but still call TearDown, which is why
    // that one checks for a null stream.
    ASSERT_NE(p_.f, nullptr);
    p_.path = name_;
  }
  void TearDown() override {
    if (p_.f != nullptr) fclose(p_.f);
  }
  long stream_size() {
    // fstat sees what has reached the descriptor, not what stdio still buffers, so without the
    // flush the size would come out too small.
    fflush(p_.f);
    struct stat st {};
    fstat(fileno(p_.f), &st);
    return static_cast<long>(st.st_size);
  }
  // The name that error lines print. p_ just points at it, so it has to live as long as the
  // fixture.
  char name_[16] = "scratch.wav";
  tw_inspect_priv_t p_{};
};

TEST_F(InspectCallbacks, WritesTrackFurthestEndAndSeeksClampToIt) {
  std::vector<char> block(1000, 'x');
  std::vector<char> head(44, 'h');
  EXPECT_EQ(sfcb_alpha2_write(head.data(), 44, &p_), 44);
  EXPECT_EQ(sfcb_alpha2_write(block.data(), 1000, &p_), 1000);
  EXPECT_EQ(sfcb_alpha2_write(block.data(), 1000, &p_), 1000);
  // 44 + 1000 + 1000 bytes. Length, reported file length and position agree as long as writing is
  // sequential.
  EXPECT_EQ(p_.len, 2044);
  EXPECT_EQ(sfcb_inspect_get_filelen(&p_), 2044);
  EXPECT_EQ(sfcb_inspect_tell(&p_), 2044);

  // The order matters, as SEEK_CUR starts from the previous row's result: -100 from the end gives
  // 1944, 10 more gives 1954, and -9999 from there falls below zero and clamps to 0. Targets
  // beyond 2044 clamp to 2044.
  struct {
    sf_count_t offset;
    int whence;
    sf_count_t want;
  } seeks[] = {
      {0, SEEK_END, 2044},  {-5, SEEK_SET, 0},    {5000, SEEK_SET, 2044}, {-100, SEEK_END, 1944},
      {10, SEEK_CUR, 1954}, {-9999, SEEK_CUR, 0}, {100, SEEK_END, 2044},
  };
  for (const auto& s : seeks) {
    EXPECT_EQ(sfcb_inspect_seek(s.offset, s.whence, &p_), s.want) << s.offset << "/" << s.whence;
    EXPECT_EQ(p_.pos, s.want);
    // The tracked position and the stream's real one must match, or the next write would land
    // somewhere other than where pos says.
    EXPECT_EQ(ftello(p_.f), s.want);
  }

  // Rewriting the header changes neither the length nor anything after it.
  std::vector<char> head2(44, 'H');
  EXPECT_EQ(sfcb_inspect_seek(0, SEEK_SET, &p_), 0);
  EXPECT_EQ(sfcb_alpha2_write(head2.data(), 44, &p_), 44);
  // The length is the furthest end reached, and a write ending at 44 stays below 2044.
  EXPECT_EQ(p_.len, 2044);
  EXPECT_EQ(p_.pos, 44);
  EXPECT_EQ(stream_size(), 2044);
  // Reads the stream directly, since the read callback always refuses in these tests. Switching an
  // update stream from writing to reading also needs a repositioning call in between.
  rewind(p_.f);
  std::vector<char> back(2044);
  ASSERT_EQ(fread(back.data(), 1, back.size(), p_.f), back.size());
  EXPECT_EQ(std::string(back.data(), 44), std::string(44, 'H'));
  EXPECT_EQ(std::string(back.data() + 44, 2000), std::string(2000, 'x'));
}

TEST_F(InspectCallbacks, WritesPastTheSizeLimitAreRefusedUnwritten) {
  std::vector<char> block(16, 'y');
  // Faking the position reaches the limit without writing hundreds of megabytes. The stream itself
  // stays empty.
  p_.pos = p_.len = TW_INSPECT_MAX_BYTES - 10;

  tw_console_capture_begin();
  // Ten bytes are left, so eleven would end at 345600001, one past the limit. The write is refused
  // whole, not cut down to ten.
  EXPECT_EQ(sfcb_alpha2_write(block.data(), 11, &p_), -1);
  std::string out = tw_console_capture_end();
  EXPECT_EQ(out,
            "\nsfcb_alpha2_write: tried to write more total audio frames than are allowed "
            "(345600001 vs. 345600000)\n");
  EXPECT_EQ(p_.pos, TW_INSPECT_MAX_BYTES - 10);
  EXPECT_EQ(stream_size(), 0);

  tw_console_capture_begin();
  // A single request larger than the whole limit has its own message. It must be refused on its
  // size alone: block holds 16 bytes, and reading that many would run past its end.
  EXPECT_EQ(sfcb_alpha2_write(block.data(), TW_INSPECT_MAX_BYTES + 1, &p_), -1);
  EXPECT_EQ(tw_console_capture_end(),
            "\nsfcb_alpha2_write: insane libsndfile somehow tried to write 345600001 bytes\n");
  EXPECT_EQ(stream_size(), 0);

  // Exactly up to the limit is allowed.
  EXPECT_EQ(sfcb_alpha2_write(block.data(), 10, &p_), 10);
  // The limit is inclusive: a write that ends exactly on it goes through.
  EXPECT_EQ(p_.pos, TW_INSPECT_MAX_BYTES);
  // Just the ten bytes really written, as the rest of the position was made up.
  EXPECT_EQ(stream_size(), 10);
}

TEST_F(InspectCallbacks, FailuresAreReportedAsMinusOne) {
  char c = 0;
  tw_console_capture_begin();
  EXPECT_EQ(sfcb_inspect_read(&c, 1, &p_), -1);
  EXPECT_EQ(tw_console_capture_end(),
            "B: libsndfile called sfcb_inspect_read -- shouldn't happen\n");

  // A stream that cannot be written: the write-all loop's error line.
  FILE* ro = fopen("/dev/null", "rb");
  ASSERT_NE(ro, nullptr);
  // The fixture's stream is parked in ro meanwhile and swapped back below, so that TearDown closes
  // the right one. Nothing in between may return early.
  std::swap(ro, p_.f);
  tw_console_capture_begin();
  EXPECT_EQ(sfcb_alpha2_write(&c, 1, &p_), -1);
  EXPECT_EQ(tw_console_capture_end(), "E: Error writing file: scratch.wav\n");
  // A failed write moves neither position nor length.
  EXPECT_EQ(p_.pos, 0);
  EXPECT_EQ(p_.len, 0);
  std::swap(ro, p_.f);
  fclose(ro);

  // A stream that cannot seek.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // fdopen takes over the write end, so fclose closes it and just the read end is closed by hand.
  FILE* pipe_w = fdopen(fds[1], "wb");
  std::swap(pipe_w, p_.f);
  // With a length of 0 the target would be clamped to 0 first. A length of 100 lets the 7 through
  // to the failing seek and into the message.
  p_.len = 100;
  tw_console_capture_begin();
  EXPECT_EQ(sfcb_inspect_seek(7, SEEK_SET, &p_), -1);
  EXPECT_EQ(tw_console_capture_end(), "E: inspect file seek to 7 failed.\n");
  EXPECT_EQ(p_.pos, 0);
  std::swap(pipe_w, p_.f);
  fclose(pipe_w);
  close(fds[0]);

  // The stream is kept aside, or TearDown would see null and never close it.
  FILE* keep = p_.f;
  p_.f = nullptr;
  tw_console_capture_begin();
  EXPECT_EQ(sfcb_inspect_seek(0, SEEK_SET, &p_), -1);
  EXPECT_EQ(tw_console_capture_end(), "B: sfcb_inspect_seek: priv->f is NULL\n");
  p_.f = keep;
}

using InspectFiles = InspectDir;

TEST_F(InspectFiles, OpenAppendCloseGivesAnUnsigned8BitMonoWav) {
  prepare(22050, false);
  tw_inspect_t* s = slot(TW_INSPECT_POWER0);
  tw_console_capture_begin();
  ASSERT_EQ(tw_inspect_file_init(s), TW_OK);
  EXPECT_EQ(tw_console_capture_end(), "  inspect -> " + path_of(TW_INSPECT_POWER0) + "\n");
  EXPECT_TRUE(s->priv.is_open);

  // A second open of an open slot is silent and changes nothing.
  tw_console_capture_begin();
  EXPECT_EQ(tw_inspect_file_init(s), TW_OK);
  EXPECT_EQ(tw_console_capture_end(), "");

  // Both extremes, mid-range values of either sign, and 255 and 256, which lie on either side of a
  // step of the upper byte.
  std::vector<int16_t> a = {0, 32767, -32767, 20000, -20000, 2000, -5000, 255, 256};
  std::vector<int16_t> big(5000, 1000);
  ASSERT_EQ(tw_inspect_append_s16(s, a.data(), static_cast<int64_t>(a.size())), TW_OK);
  ASSERT_EQ(tw_inspect_append_s16(s, big.data(), static_cast<int64_t>(big.size())), TW_OK);
  // Appending nothing succeeds and adds no frame: the total below is 9 + 5000.
  ASSERT_EQ(tw_inspect_append_s16(s, a.data(), 0), TW_OK);

  tw_wav_t w = close_and_read(TW_INSPECT_POWER0);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.info.channels, 1);
  EXPECT_EQ(w.info.samplerate, 22050);
  EXPECT_EQ(w.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  ASSERT_EQ(w.info.frames, 5009);
  std::vector<int16_t> head(w.v.begin(), w.v.begin() + 9);
  // The file holds 8 bits per sample, so the expected values go through the same loss of precision
  // before comparing.
  EXPECT_EQ(head, tw_q8({0, 32767, -32767, 20000, -20000, 2000, -5000, 255, 256}));
  EXPECT_EQ(w.v.back(), tw_q8(1000));
  // Header, one byte per sample and the pad byte of an odd-sized chunk.
  EXPECT_EQ(std::filesystem::file_size(path_of(TW_INSPECT_POWER0)), 44u + 5009u + 1u);

  // Closing clears the slot but keeps its preparation.
  EXPECT_FALSE(s->priv.is_open);
  EXPECT_EQ(s->priv.path, nullptr);
  EXPECT_EQ(s->priv.f, nullptr);
  EXPECT_EQ(s->sf, nullptr);
  // The rate survives closing, while the path, the stream and the libsndfile handle are cleared.
  EXPECT_EQ(s->rate, 22050);
  // Only the written slot produced a file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(InspectFiles, ClosingWithNothingOpenTouchesNoFile) {
  tw_console_capture_begin();
  tw_inspect_close_all(&blk_);
  EXPECT_EQ(tw_console_capture_end(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(InspectFiles, ExistingFileIsKeptWithoutOverwriteAndReplacedWithIt) {
  const std::string p = path_of(TW_INSPECT_CYCLE_TIMES);
  { std::ofstream(p, std::ios::binary) << "precious"; }

  tw_console_capture_begin();
  // The fixture's initial setup does not allow overwriting, so the open is refused before the
  // existing file is touched.
  EXPECT_EQ(tw_inspect_file_init(slot(TW_INSPECT_CYCLE_TIMES)), TW_E_CREATE);
  EXPECT_EQ(tw_console_capture_end(), "E: Refusing to overwrite file: " + p + "\n");
  EXPECT_EQ(tw_slurp(p), "precious");
  EXPECT_FALSE(slot(TW_INSPECT_CYCLE_TIMES)->priv.is_open);
  EXPECT_EQ(slot(TW_INSPECT_CYCLE_TIMES)->priv.path, nullptr);

  // Prepares again with overwriting allowed and another rate. The rate read back below shows that
  // the new file comes from this second setup.
  prepare(48000, true);
  tw_console_capture_begin();
  ASSERT_EQ(tw_inspect_file_init(slot(TW_INSPECT_CYCLE_TIMES)), TW_OK);
  tw_console_capture_end();
  int16_t v[3] = {30000, 0, -30000};
  ASSERT_EQ(tw_inspect_append_s16(slot(TW_INSPECT_CYCLE_TIMES), v, 3), TW_OK);
  tw_wav_t w = close_and_read(TW_INSPECT_CYCLE_TIMES);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.info.samplerate, 48000);
  EXPECT_EQ(w.v, tw_q8({30000, 0, -30000}));
}

TEST_F(InspectFiles, RefusedOpensLeaveTheSlotClosedForALaterTry) {
  const std::string as_dir = path_of(TW_INSPECT_POWER1);
  std::filesystem::create_directory(as_dir);
  // A directory in the way gives a different message depending on overwrite: without it the name
  // is simply taken, with it the target is rejected for not being a file.
  struct {
    const char* what;
    bool overwrite;
    int rate;
    const char* filename;  // null: the slot's own
    int want;
    std::string message;
  } cases[] = {
      {"directory, no overwrite", false, 44100, nullptr, TW_E_CREATE,
       "E: Refusing to overwrite file: " + as_dir + "\n"},
      {"directory, overwrite", true, 44100, nullptr, TW_E_CREATE,
       "E: Cannot overwrite inspect file, as it is not a file: " + as_dir + "\n"},
      {"cannot be created", true, 44100, "no_such_subdir/x.wav", TW_E_CREATE,
       "E: Could not open inspect file for writing: " + dir_ + "/no_such_subdir/x.wav\n"},
      {"bad rate", true, 32000, "rate.wav", TW_E_RATE,
       "W: tw_test_rate_legal: bad sample rate (32000)\nB: tw_inspect_file_init: bad sample rate "
       "32000.\n"},
  };
  for (const auto& c : cases) {
    prepare(c.rate, c.overwrite);
    tw_inspect_t* s = slot(TW_INSPECT_POWER1);
    if (c.filename != nullptr) s->filename = c.filename;
    tw_console_capture_begin();
    int e = tw_inspect_file_init(s);
    std::string out = tw_console_capture_end();
    EXPECT_EQ(e, c.want) << c.what;
    // A substring match, because the open may print other lines besides the one that matters.
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    EXPECT_FALSE(s->priv.is_open) << c.what;
    EXPECT_EQ(s->priv.path, nullptr) << c.what;
    EXPECT_EQ(s->priv.f, nullptr) << c.what;
  }

  // After a bad rate the same slot opens once the rate is legal.
  tw_inspect_t* s = slot(TW_INSPECT_POWER1);
  // Just the rate is changed: the slot still carries the last case's file name, so this shows that
  // the refused open left nothing behind that blocks a retry.
  s->rate = 44100;
  tw_console_capture_begin();
  EXPECT_EQ(tw_inspect_file_init(s), TW_OK);
  tw_console_capture_end();
  EXPECT_TRUE(s->priv.is_open);
}

TEST_F(InspectFiles, VanishedDirectoryIsReportedAsMissing) {
  std::filesystem::remove_all(dir_);
  tw_console_capture_begin();
  int e = tw_inspect_file_init(slot(TW_INSPECT_SPAN_TYPES));
  tw_console_capture_end();
  // A missing directory has its own code, distinct from the TW_E_CREATE of the other refused
  // opens, and the directory is not created again.
  EXPECT_EQ(e, TW_E_MISSING);
  EXPECT_FALSE(slot(TW_INSPECT_SPAN_TYPES)->priv.is_open);
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(InspectFiles, AppendRefusedByTheSizeLimitIsAShortWrite) {
  tw_inspect_t* s = slot(TW_INSPECT_SPARE);
  tw_console_capture_begin();
  ASSERT_EQ(tw_inspect_file_init(s), TW_OK);
  tw_console_capture_end();
  std::vector<int16_t> v(100, 1234);
  ASSERT_EQ(tw_inspect_append_s16(s, v.data(), 100), TW_OK);
  // Pretend the file has nearly reached its limit.
  s->priv.pos = s->priv.len = TW_INSPECT_MAX_BYTES - 50;
  tw_console_capture_begin();
  // A sample takes one byte, so 100 of them from 50 below the limit would end 50 past it. The
  // callback's refusal reaches the caller as a short write.
  EXPECT_EQ(tw_inspect_append_s16(s, v.data(), 100), TW_E_INSPECT_SHORT);
  std::string out = tw_console_capture_end();
  EXPECT_NE(out.find("tried to write more total audio frames than are allowed"), std::string::npos)
      << out;
  // Two messages are expected: the callback's own above, and this one from the append, which names
  // the file.
  EXPECT_NE(out.find("E: Failed to append to inspect file: " + path_of(TW_INSPECT_SPARE) + "\n"),
            std::string::npos)
      << out;
  tw_console_capture_begin();
  // The slot is still open after the failed append and has to be closed. What closing prints is
  // captured and dropped, not checked.
  tw_inspect_close_all(&blk_);
  tw_console_capture_end();
}

}  // namespace
