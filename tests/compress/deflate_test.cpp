/*
 * Compresses known bodies with tw_zlib_compress and inflates the result again to compare it with
 * the source. It then makes chosen allocations fail and checks the return code, the console text
 * and that the outputs stay as they were. The failure tests first count the allocations of a
 * successful run through tw_alloc_calls, then use that count to aim tw_alloc_fail_at, so they
 * depend on equal input asking for equal numbers of blocks. The injected failure is switched off
 * again before other work follows.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/aligned.h"
#include "common/console.h"
#include "common/parallel.h"
#include "compress/deflate.h"
#include "output/output_fixtures.h"

namespace {

// The fixed seed gives the same bytes on every run, so sizes and allocation counts can be relied
// on. Each byte is the low part of one draw.
std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace

TEST(Deflate, BothWrappersRoundTripEvenIncompressibleData) {
  const std::string texts[] = {std::string(50000, 'a') + "tail", random_bytes(100000), "x"};
  for (const auto& src : texts) {
    for (bool gzip : {false, true}) {
      uint8_t* out = nullptr;
      size_t out_len = 0;
      int rc = tw_zlib_compress(reinterpret_cast<const uint8_t*>(src.data()), src.size(), gzip,
                                &out, &out_len);
      ASSERT_EQ(rc, 0);
      tw_block<uint8_t> hold(out);
      std::string packed(reinterpret_cast<char*>(out), out_len);
      if (gzip) {
        // A gzip stream opens with the bytes 1f 8b; a zlib stream with a 32 KiB window opens with
        // 78.
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
      } else {
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
      }
      bool ok = false;
      EXPECT_EQ(inflate_all(packed, gzip, &ok), src) << src.size() << " gzip " << gzip;
      EXPECT_TRUE(ok);
      // Only the random body has this length. Deflate cannot shrink it, so the output must be
      // larger than the source, but by less than 100 bytes of framing.
      if (src.size() == 100000) {
        EXPECT_GT(out_len, src.size());
        EXPECT_LT(out_len, src.size() + 100);
      }
    }
  }
}

TEST(Deflate, FailuresLeaveNoResult) {
  const std::string src = random_bytes(5000);  // needs the block doubled once
  const auto* p = reinterpret_cast<const uint8_t*>(src.data());
  uint8_t* out = nullptr;
  size_t out_len = 0;

  tw_console_capture_begin();
  // The length is 2^31, one more than a signed 32-bit integer holds. The buffer has only 5000
  // bytes, so the length must be refused before any data is read.
  EXPECT_EQ(tw_zlib_compress(p, size_t{2147483648u}, false, &out, &out_len), 5);
  EXPECT_EQ(tw_console_capture_end(),
            "\nB: tw_zlib_compress: srclen is insane (2147483648). Cannot continue.");

  // zlib's own blocks come first (its init call), then the result block,
  // allocated and doubled once.
  const long long calls = tw_alloc_calls();
  ASSERT_EQ(tw_zlib_compress(p, src.size(), true, &out, &out_len), 0);
  // Takes the result block and its one doubling off the total, which leaves the number of blocks
  // zlib itself asked for.
  const long long zlib_blocks = tw_alloc_calls() - calls - 2;
  tw_free(out);
  // Cleared so that the checks at the end show that the failing calls stored nothing.
  out = nullptr;
  out_len = 0;

  // The first number hits the allocation of the result block, the second its doubling; both report
  // the same code and message.
  for (long long nth : {zlib_blocks + 1, zlib_blocks + 2}) {
    tw_alloc_fail_at(nth);
    tw_console_capture_begin();
    EXPECT_EQ(tw_zlib_compress(p, src.size(), true, &out, &out_len), 24) << nth;
    EXPECT_EQ(tw_console_capture_end(), "\nE: Out of memory enlarging zlib compress buffer.\n");
    tw_alloc_fail_at(0);
  }
  // The first request is zlib's own, so its set-up fails: a different code, and nothing on the
  // console.
  tw_alloc_fail_at(1);
  tw_console_capture_begin();
  EXPECT_EQ(tw_zlib_compress(p, src.size(), false, &out, &out_len), 29);
  EXPECT_EQ(tw_console_capture_end(), "");
  tw_alloc_fail_at(0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_len, 0u);
}

TEST(Deflate, LongBodiesAreDeflatedInPiecesThatJoinIntoOneStream) {
  // Pieces of 256 KiB: one piece comes out as a single deflate would; more
  // join into one zlib stream whose bytes do not depend on the threads.
  std::string mixed = random_bytes(300000);
  // Adds text that compresses well behind the random part, its letters shifted by 0 to 6 every
  // 5000 bytes. The body is 900000 bytes, which makes four pieces of up to 262144, the second one
  // part random and part text.
  for (int k = 0; k < 600000; k++) mixed += static_cast<char>("tape"[k % 4] + (k / 5000) % 7);
  // The sizes sit on the piece boundary: 262144 bytes fill exactly one piece, and 262145 leave a
  // single byte for a second.
  const std::string bodies[] = {std::string(262144, 'q'), mixed, mixed.substr(0, 262145)};
  for (const std::string& src : bodies) {
    const auto* p = reinterpret_cast<const uint8_t*>(src.data());
    std::string packed[2];
    for (int t = 0; t < 2; t++) {
      // The first pass is capped at one thread, the second runs with the cap at 0, the value also
      // put back after the loop.
      tw_thread_count_cap(t == 0 ? 1 : 0);
      uint8_t* out = nullptr;
      size_t out_len = 0;
      ASSERT_EQ(tw_zlib_compress(p, src.size(), false, &out, &out_len), 0);
      tw_block<uint8_t> hold(out);
      packed[t].assign(reinterpret_cast<char*>(out), out_len);
    }
    tw_thread_count_cap(0);
    EXPECT_EQ(packed[0], packed[1]) << src.size();
    bool ok = false;
    EXPECT_EQ(inflate_all(packed[0], false, &ok), src) << src.size();
    EXPECT_TRUE(ok) << src.size();
    if (src.size() <= 262144) {
      std::string single(compressBound(src.size()), '\0');
      uLongf len = single.size();
      // For the one-piece body the reference is zlib's own one-shot call at level 9, and the bytes
      // must be identical, not merely inflate alike.
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(single.data()), &len, p, src.size(), 9), Z_OK);
      single.resize(len);
      EXPECT_EQ(packed[0], single);
    }
  }

  // A refused block anywhere leaves no result and says so.
  const auto* p = reinterpret_cast<const uint8_t*>(mixed.data());
  const long long calls = tw_alloc_calls();
  uint8_t* out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(tw_zlib_compress(p, mixed.size(), false, &out, &out_len), 0);
  tw_free(out);
  const long long used = tw_alloc_calls() - calls;
  // Refuses every request of the successful run in turn, so each point where memory can run out is
  // tried once.
  for (long long nth = 1; nth <= used; nth++) {
    out = nullptr;
    out_len = 0;
    tw_alloc_fail_at(nth);
    tw_console_capture_begin();
    const int rc = tw_zlib_compress(p, mixed.size(), false, &out, &out_len);
    const std::string said = tw_console_capture_end();
    tw_alloc_fail_at(0);
    // The nth request may belong to zlib's set-up or to an output buffer, so either code is
    // accepted; only 24 comes with a message to compare.
    EXPECT_TRUE(rc == 24 || rc == 29) << nth << " " << rc;
    if (rc == 24) {
      EXPECT_EQ(said, "\nE: Out of memory enlarging zlib compress buffer.\n") << nth;
    }
    EXPECT_EQ(out, nullptr) << nth;
  }
}
